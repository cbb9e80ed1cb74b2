// The application-update store: when to ask the updater service, what is on offer, the download's
// progress and the restart. Its state is replaced whole on every change, never mutated in place.
import { writable, type Readable } from 'svelte/store';
import {
  checkForAppUpdate,
  downloadAndInstallUpdate,
  getAppVersion,
  getBundleType,
  restartApp,
  type AppUpdate,
  type UpdateProgress,
} from '$lib/ipc';

export interface UpdaterState {
  checking: boolean;
  available: boolean;
  upToDate: boolean;
  downloading: boolean;
  downloaded: boolean;
  error: string | null;
  currentVersion: string;
  newVersion: string | null;
  releaseNotes: string | null;
  downloadProgress: number;
  /** This build's updates come with the system's packages: nothing is checked or offered here. */
  systemPackages: boolean;
}

export const INITIAL_UPDATER_STATE: Readonly<UpdaterState> = Object.freeze({
  checking: false,
  available: false,
  upToDate: false,
  downloading: false,
  downloaded: false,
  error: null,
  currentVersion: '',
  newVersion: null,
  releaseNotes: null,
  downloadProgress: 0,
  systemPackages: false,
});

/** Local-storage key of the last check that reached the update service (ms since 1970, as text). */
export const LAST_CHECK_KEY = 'mivo-last-update-check';
export const CHECK_INTERVAL_MS = 3_600_000;
export const CHECK_AGE_MS = 86_400_000;
export const UP_TO_DATE_MS = 5000;

/** What the store needs of the world; tests replace the clock, the timers, the storage and the service. */
export interface UpdaterDeps {
  check: () => Promise<AppUpdate | null>;
  downloadAndInstall: (update: AppUpdate, onProgress: (progress: UpdateProgress) => void) => Promise<void>;
  restart: () => Promise<void>;
  appVersion: () => Promise<string>;
  /** "system" for a build whose updates come with the system's packages; see `getBundleType`. */
  bundleType: () => Promise<string>;
  now: () => number;
  storage: () => Pick<Storage, 'getItem' | 'setItem'> | null;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
  setTimeout: (fn: () => void, ms: number) => unknown;
  log: (message: string, error: unknown) => void;
}

export interface Updater extends Readable<UpdaterState> {
  initialize(autoUpdateCheck: boolean): Promise<void>;
  checkForUpdate(silent?: boolean): Promise<boolean>;
  downloadAndInstall(): Promise<void>;
  restartApp(): Promise<void>;
  dismiss(): void;
  stopPeriodicCheck(): void;
  /** Whether this build's updates come with the system's packages (then `systemPackages` is set). */
  updatesFromSystem(): Promise<boolean>;
}

function defaultDeps(): UpdaterDeps {
  return {
    check: checkForAppUpdate,
    downloadAndInstall: downloadAndInstallUpdate,
    restart: restartApp,
    appVersion: getAppVersion,
    bundleType: getBundleType,
    now: () => Date.now(),
    storage: () => (typeof localStorage !== 'undefined' ? localStorage : null),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    log: (message, error) => console.error(message, error),
  };
}

/** The failure's own text: the shell rejects with a string; anything else gives its message. */
function messageOf(error: unknown): string | null {
  if (typeof error === 'string') return error || null;
  if (error instanceof Error) return error.message || null;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message || null;
  return null;
}

export function createUpdater(overrides: Partial<UpdaterDeps> = {}): Updater {
  const deps: UpdaterDeps = { ...defaultDeps(), ...overrides };
  const store = writable<UpdaterState>({ ...INITIAL_UPDATER_STATE });
  let state: UpdaterState = { ...INITIAL_UPDATER_STATE };
  let handle: AppUpdate | null = null;
  let timer: unknown = null;
  let learning: Promise<boolean> | null = null;
  let fromSystem: boolean | null = null; // known once asked

  function set(patch: Partial<UpdaterState>) {
    state = { ...state, ...patch };
    store.set(state);
  }

  function storeCheckTime() {
    try {
      deps.storage()?.setItem(LAST_CHECK_KEY, String(deps.now()));
    } catch {
      // Storage that refuses writes only costs the daily gate a check.
    }
  }

  function lastCheckTime(): number | null {
    try {
      const text = deps.storage()?.getItem(LAST_CHECK_KEY);
      if (text == null) return null;
      const value = Number(text);
      return Number.isFinite(value) ? value : null;
    } catch {
      return null;
    }
  }

  /** Asked once; a shell that cannot say is taken to update itself, as before. */
  async function updatesFromSystem(): Promise<boolean> {
    learning ??= deps.bundleType().then(
      (type) => type === 'system',
      () => false,
    );
    fromSystem = await learning;
    if (fromSystem && !state.systemPackages) set({ systemPackages: true });
    return fromSystem;
  }

  async function checkForUpdate(silent = false): Promise<boolean> {
    if (state.checking || state.downloading) return false;
    // A build whose updates come with the system's packages has nothing to verify updates with:
    // the updater is not asked, and nothing shows as failed.
    if (fromSystem === true) return false;
    set({ checking: true, error: null });
    const system = fromSystem === null ? updatesFromSystem() : null;
    let update: AppUpdate | null;
    try {
      update = await deps.check();
    } catch (error) {
      if (system && (await system)) {
        set({ checking: false });
        return false;
      }
      deps.log('Update check failed:', error);
      set(silent ? { checking: false } : { checking: false, error: messageOf(error) ?? 'Unknown error' });
      return false;
    }
    if (system && (await system)) {
      set({ checking: false });
      return false;
    }
    if (update) {
      handle = update;
      set({ checking: false, available: true, newVersion: update.version, releaseNotes: update.body ?? null });
      storeCheckTime();
      return true;
    }
    set({ checking: false, available: false, newVersion: null, releaseNotes: null, upToDate: !silent });
    if (!silent) deps.setTimeout(() => set({ upToDate: false }), UP_TO_DATE_MS);
    storeCheckTime();
    return false;
  }

  function startPeriodicCheck() {
    stopPeriodicCheck();
    timer = deps.setInterval(() => {
      const last = lastCheckTime();
      if (last === null || deps.now() - last >= CHECK_AGE_MS) void checkForUpdate(true);
    }, CHECK_INTERVAL_MS);
  }

  function stopPeriodicCheck() {
    if (timer !== null) deps.clearInterval(timer);
    timer = null;
  }

  async function initialize(autoUpdateCheck: boolean) {
    try {
      set({ currentVersion: await deps.appVersion() });
    } catch (error) {
      deps.log('Failed to get app version:', error);
    }
    if (await updatesFromSystem()) return;
    if (!autoUpdateCheck) return;
    void checkForUpdate(true);
    startPeriodicCheck();
  }

  async function downloadAndInstall() {
    const update = handle;
    if (!update) {
      set({ error: 'No update available' });
      return;
    }
    set({ downloading: true, downloadProgress: 0, error: null });
    let total = 0;
    let done = 0;
    try {
      await deps.downloadAndInstall(update, (progress) => {
        switch (progress.event) {
          case 'Started':
            total = progress.data?.contentLength ?? 0;
            break;
          case 'Progress':
            done += progress.data.chunkLength;
            if (total > 0) set({ downloadProgress: done / total });
            break;
          case 'Finished':
            set({ downloadProgress: 1, downloaded: true, error: null });
            break;
        }
      });
      set({ downloading: false, downloaded: true, error: null });
    } catch (error) {
      deps.log('Update download failed:', error);
      set({ downloading: false, downloaded: false, error: messageOf(error) ?? String(error) });
    }
  }

  async function restart() {
    try {
      await deps.restart();
    } catch (error) {
      deps.log('Failed to relaunch:', error);
      set({ error: 'Failed to restart application' });
    }
  }

  function dismiss() {
    handle = null;
    set({ available: false, newVersion: null, releaseNotes: null, error: null });
  }

  return {
    subscribe: store.subscribe,
    initialize,
    checkForUpdate,
    downloadAndInstall,
    restartApp: restart,
    dismiss,
    stopPeriodicCheck,
    updatesFromSystem,
  };
}

/** The application's one updater store. */
export const updater = createUpdater();
