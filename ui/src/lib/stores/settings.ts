// The interface's copy of the user settings, always read and written as one whole record.
import { get, writable } from 'svelte/store';
import { coreClient, type AppSettings, type CoreClient } from '$lib/ipc';

export type ThemeSetting = 'light' | 'dark' | 'system';

export interface UiSettings extends AppSettings {
  theme: ThemeSetting | string;
}

export const DEFAULT_SETTINGS: Readonly<UiSettings> = Object.freeze({
  downloadDir: '',
  concurrentLimit: 3,
  bandwidthLimit: 0,
  progressUpdateMs: 500,
  defaultSegments: 8,
  autoClearCompleted: false,
  enableNotification: true,
  autoUpdateCheck: true,
  resumeOnLaunch: true,
  autoDownloadQueued: true,
  downloadFailRetries: 3,
  queueOrder: 'top',
  autoAcceptPluginRequest: false,
  autoRemoveCompletedDays: 3,
  trustedSites: [],
  locale: '',
  theme: 'system',
  defaultTagColor: 0,
  m3u8AdAutoCut: false,
  defaultSubtitleLangs: [],
});

/** Settings kept by older interfaces in local storage, until they are moved to the back end. */
export const LEGACY_SETTINGS_KEY = 'mivo-settings';
/** The back end keeps no theme, so the chosen one survives restarts in local storage. */
export const THEME_KEY = 'mivo-theme';

function defaults(): UiSettings {
  return structuredClone({ ...DEFAULT_SETTINGS }) as UiSettings;
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

function storedTheme(): string | undefined {
  const value = storage()?.getItem(THEME_KEY);
  return value === 'light' || value === 'dark' || value === 'system' ? value : undefined;
}

function rememberTheme(theme: unknown): void {
  if (theme !== 'light' && theme !== 'dark' && theme !== 'system') return;
  try {
    storage()?.setItem(THEME_KEY, theme);
  } catch (error) {
    console.warn('[settings] could not keep the theme:', error);
  }
}

export function createSettingsStore(client: Pick<CoreClient, 'getSettings' | 'updateSettings'> = coreClient) {
  const store = writable<UiSettings>(defaults());

  /** Defaults, overlaid by the back end's record, overlaid by the theme kept on this machine. */
  function overlay(answer: Partial<UiSettings>): UiSettings {
    const record = { ...defaults(), ...answer } as UiSettings;
    const theme = storedTheme();
    if (theme) record.theme = theme;
    return record;
  }

  async function load(): Promise<void> {
    try {
      const answer = (await client.getSettings()) as Partial<UiSettings>;
      store.set(overlay(answer ?? {}));
    } catch (error) {
      console.warn('[settings] load failed, keeping current values:', error);
    }
  }

  async function save(record: UiSettings): Promise<void> {
    store.set(record);
    rememberTheme(record.theme);
    try {
      await client.updateSettings(record);
    } catch (error) {
      console.error('Failed to save settings:', error);
    }
  }

  async function migrateFromLocalStorage(): Promise<void> {
    const raw = storage()?.getItem(LEGACY_SETTINGS_KEY);
    if (raw == null) return;
    try {
      const local = JSON.parse(raw);
      if (local === null || typeof local !== 'object' || Array.isArray(local)) throw new Error('not a settings object');
      const answer = (await client.getSettings()) as Partial<UiSettings>;
      const merged = { ...overlay(answer ?? {}), ...local } as UiSettings;
      await client.updateSettings(merged);
      store.set(merged);
      rememberTheme(merged.theme);
      storage()?.removeItem(LEGACY_SETTINGS_KEY);
    } catch (error) {
      console.error('Settings migration from localStorage failed:', error);
    }
  }

  return { ...store, load, save, migrateFromLocalStorage, current: () => get(store) };
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;

/** The one settings store of the interface. */
export const settings = createSettingsStore();
