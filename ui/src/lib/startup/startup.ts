// The start-up sequence of the root layout: the back end starts nothing by itself, the interface
// brings it up step by step, each step waiting for the one before.
import { get } from 'svelte/store';
import type { CoreClient, CoreEvent, ExtensionInfo, ShellEvent, Unlisten } from '$lib/ipc';
import type { SettingsStore } from '$lib/stores/settings';
import type { TaskStore } from '$lib/stores/tasks';
import type { Notifier } from '$lib/stores/notifications';
import type { Writable } from 'svelte/store';
import type { DamagedFile } from '$lib/stores/flags';

export const BUNDLE_ID = 'app.corvalent.mivo';
export const HISTORY_CHECK_KEY = 'mivo_history_move_checked_at';
const DAY_SECONDS = 86_400;

export interface StartupFlags {
  coreInitialized: Writable<boolean>;
  historyMoveHint: Writable<number>;
  extensionInfo: Writable<ExtensionInfo | null>;
  extensionOnboardingDone: Writable<boolean>;
  ytdlpReady: Writable<boolean>;
  extensionZipPath: Writable<string | null>;
  ytdlpPreparing?: Writable<boolean>;
  damagedFiles?: Writable<DamagedFile[]>;
  storeRefusing?: Writable<string | null>;
}

export interface StartupDeps {
  client: CoreClient;
  tasks: TaskStore;
  settings: SettingsStore;
  flags: StartupFlags;
  notifier: Notifier;
  listen: <T>(event: string, handler: (event: ShellEvent<T>) => void) => Promise<Unlisten>;
  resolveAppDataDir: () => Promise<string>;
  resolveDownloadDir: () => Promise<string>;
  resolveResourcePath: (name: string) => Promise<string>;
  appVersion: () => Promise<string>;
  deviceId: () => string;
  initErrorReporting: () => Promise<void>;
  reportBackendError: (payload: { message?: unknown; context?: unknown }) => unknown;
  applyLocaleSetting: (value: string) => unknown;
  applyTheme: (theme: string) => void;
  watchSystemTheme: (current: () => string) => () => void;
  initUpdater?: (autoUpdateCheck: boolean) => void;
  storage?: Storage;
  nowSeconds?: () => number;
}

/** What the tear-down needs to undo. */
export interface Started {
  dispose(): Promise<void>;
}

function themeOf(value: unknown): string {
  return typeof value === 'string' && value !== '' ? value : 'dark';
}

export async function runStartup(deps: StartupDeps): Promise<Started> {
  const { client, tasks, settings, flags, notifier } = deps;
  const storage = deps.storage ?? globalThis.localStorage;
  const nowSeconds = deps.nowSeconds ?? (() => Math.floor(Date.now() / 1000));
  const removers: (Unlisten | (() => void))[] = [];
  flags.ytdlpPreparing?.set(true);

  // 1-2: reporting first, so back-end faults from here on are reported.
  try {
    await deps.initErrorReporting();
  } catch (error) {
    console.warn('[mivo] error reporting failed to start:', error);
  }
  try {
    removers.push(
      await deps.listen<{ message?: unknown; context?: unknown }>('mivo-error-report', (e) =>
        deps.reportBackendError(e.payload ?? {}),
      ),
    );
  } catch (error) {
    console.warn('[mivo] could not listen for back-end fault reports:', error);
  }

  try {
    // The core tells about damaged data files while it starts: listen before it exists.
    await client.startEventListener();
    removers.push(client.onEvent((event) => noteStorage(event, flags)));

    // 3-4: the core.
    let dataDir = await deps.resolveAppDataDir();
    if (!dataDir.endsWith('/')) dataDir += '/';
    const downloadDir = await deps.resolveDownloadDir();
    await client.init({
      db_path: dataDir + 'mivo.db',
      data_dir: dataDir,
      concurrent_limit: 3,
      throttle_ms: 500,
      progress_delta: 0.01,
      bundle_id: BUNDLE_ID,
    });

    // 5: settings; the first start fills the download folder and sends the whole record.
    await settings.load();
    await settings.migrateFromLocalStorage();
    const loaded = settings.current();
    if (!loaded.downloadDir) await settings.save({ ...loaded, downloadDir });

    // 6: language and appearance.
    deps.applyLocaleSetting(settings.current().locale);
    deps.applyTheme(themeOf(settings.current().theme));
    removers.push(deps.watchSystemTheme(() => themeOf(settings.current().theme)));

    // 7-9: events first, then the listing, so no change is lost between the two.
    await client.startEventListener();
    removers.push(client.onEvent((event) => dispatch(event, tasks, notifier)));
    await tasks.refresh();
    flags.coreInitialized.set(true);

    // 10: completed downloads that passed the age limit since the last check.
    const days = settings.current().autoRemoveCompletedDays;
    if (days > 0) {
      try {
        tasks.cleanupExpired(days);
        const now = nowSeconds();
        const stored = storage?.getItem(HISTORY_CHECK_KEY);
        const previous = stored != null && /^-?\d+$/.test(stored.trim()) ? Number.parseInt(stored, 10) : null;
        storage?.setItem(HISTORY_CHECK_KEY, String(now));
        if (previous !== null) {
          const offset = days * DAY_SECONDS;
          const count = await client.countAgedCompleted(previous - offset, now - offset);
          if (count > 0) flags.historyMoveHint.set(count);
        }
      } catch (error) {
        console.warn('history-move hint failed:', error);
      }
    }

    // 11: the browser extension.
    let bundledVersion: string | undefined;
    try {
      const zipPath = await deps.resolveResourcePath('extension.zip');
      flags.extensionZipPath.set(zipPath);
      const folder = storage?.getItem('mivo_ext_path');
      if (folder) {
        const info = await client.getExtensionInfo(zipPath, folder).catch(() => null);
        if (info) {
          flags.extensionInfo.set(info);
          bundledVersion = info.bundled_version || undefined;
        } else {
          flags.extensionInfo.set({ path: folder, bundled_version: '', installed_version: '', was_updated: false });
        }
      } else if (storage?.getItem('mivo_ext_onboarding_done') == null) {
        flags.extensionOnboardingDone.set(false);
      }
    } catch (error) {
      console.warn('[mivo] Extension init failed:', error);
    }

    // 12: the browser bridge's WebSocket server, told who we are.
    try {
      const version = await deps.appVersion();
      const port = await client.startWsServer(version, deps.deviceId(), bundledVersion);
      console.log('[mivo] WS server started on port ' + port);
    } catch (error) {
      console.warn('[mivo] WS server failed:', error);
    }

    // 13: the managed Python runtime.
    try {
      const runtimes = await deps.resolveResourcePath('py_runtimes');
      const answer = await client.initPython(BUNDLE_ID, runtimes);
      console.log('[mivo] Python runtime:', answer);
    } catch (error) {
      console.warn('[mivo] Python init failed:', error);
    }

    // 14: yt-dlp, also when the runtime failed.
    try {
      const answer = await client.ensureYtdlp(BUNDLE_ID);
      console.log('[mivo] yt-dlp:', answer?.version);
      flags.ytdlpReady.set(true);
    } catch (error) {
      console.warn('[mivo] yt-dlp update failed:', error);
      flags.ytdlpReady.set(false);
    }
  } catch (error) {
    console.error('Failed to initialize Mivo core:', error);
  }
  // Whatever became of steps 13-14, analyses waiting for them go ahead now.
  flags.ytdlpPreparing?.set(false);

  // 16-18 run in any case.
  client.cleanupDiagnosticPacks().catch(() => {});
  for (const [event, action] of [
    ['tray://pause_all', () => client.pauseAll()],
    ['tray://resume_all', () => client.resumeAll()],
  ] as const) {
    try {
      removers.push(await deps.listen(event, () => void action().catch(() => {})));
    } catch (error) {
      console.warn(`[mivo] could not listen for ${event}:`, error);
    }
  }
  deps.initUpdater?.(Boolean(get(settings).autoUpdateCheck));

  return {
    async dispose() {
      notifier.dispose();
      await client.dispose();
      for (const remove of removers) {
        try {
          await remove();
        } catch {
          // The page is going away.
        }
      }
    },
  };
}

/** Keeps what the core says about its data files ("StorageNotice") for the storage banner. */
export function noteStorage(event: CoreEvent, flags: Pick<StartupFlags, 'damagedFiles' | 'storeRefusing'>): void {
  if (event.type !== 'StorageNotice') return;
  const kind = typeof event.kind === 'string' ? event.kind : '';
  const detail = typeof event.detail === 'string' ? event.detail : '';
  if (kind === 'database_refusing') flags.storeRefusing?.set(detail);
  else if (kind === 'database_accepting') flags.storeRefusing?.set(null);
  else if (kind.endsWith('_damaged')) flags.damagedFiles?.update((all) => [...all, { kind, path: detail }]);
}

/** Applies each core event; completions and failures are also queued for the notification. */
export function dispatch(event: CoreEvent, tasks: TaskStore, notifier: Notifier): void {
  if (event.type === 'TaskCompleted' || event.type === 'TaskFailed') {
    // A file kept as it was is no failure to be told of.
    const skipped =
      event.type === 'TaskFailed' && event.error?.domain === 'Scheduler' && event.error.kind === 'Skipped';
    const id = String(event.task_id ?? '');
    const known = get(tasks).has(id);
    const before = tasks.nameOf(id);
    tasks.handleEvent(event);
    if (skipped || !known) return;
    // Read when the notification goes out: a download that fails at once has no name yet.
    const name = () => tasks.nameOf(id) || before;
    if (event.type === 'TaskCompleted') notifier.notifyCompleted(name);
    else notifier.notifyFailed(name);
    return;
  }
  tasks.handleEvent(event);
}
