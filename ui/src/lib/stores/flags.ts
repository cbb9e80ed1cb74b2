// Small shared values that the root layout sets during start-up and the screens read.
import { writable } from 'svelte/store';
import type { ExtensionInfo } from '$lib/ipc';

export const EXT_ONBOARDING_KEY = 'mivo_ext_onboarding_done';
export const EXT_PATH_KEY = 'mivo_ext_path';

function storedOnboardingDone(): boolean {
  try {
    return globalThis.localStorage?.getItem(EXT_ONBOARDING_KEY) != null;
  } catch {
    return false;
  }
}

/** True once `init_core` succeeded and the task list was loaded; the Downloads screen waits for it. */
export const coreInitialized = writable(false);
/** How many completed downloads moved to the history since the last check; 0 hides the banner. */
export const historyMoveHint = writable(0);
/** A data file the back end could not read and kept aside (`kind`: "database_damaged", ...). */
export interface DamagedFile {
  kind: string;
  path: string;
}
/** The damaged data files of this run that the user has not dismissed yet. */
export const damagedFiles = writable<DamagedFile[]>([]);
/** The store's reason while it refuses writes (they are kept and retried); null while it accepts them. */
export const storeRefusing = writable<string | null>(null);
/** The installed browser extension, or null while none is set up. */
export const extensionInfo = writable<ExtensionInfo | null>(null);
/** False while the extension setup dialog should be offered. */
export const extensionOnboardingDone = writable(storedOnboardingDone());
/** True once the managed yt-dlp is ready. */
export const ytdlpReady = writable(false);
/**
 * True while the start-up has not yet laid out the Python runtime and made yt-dlp ready (or given
 * up); a page analysis asked for meanwhile waits for it.
 */
export const ytdlpPreparing = writable(false);
/** Text that the Feedback screen takes into its form (and then empties). */
export const feedbackDraft = writable('');
/** The path of the packaged extension archive, once resolved at start-up. */
export const extensionZipPath = writable<string | null>(null);
