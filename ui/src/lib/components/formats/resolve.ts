// Page analysis for the format and subtitle selectors: it waits while the start-up is still laying
// out the runtime and yt-dlp, and says in the interface's language when the downloader is not
// ready, instead of the runtime's own failure text.
import { get, type Readable } from 'svelte/store';
import { coreClient, type MediaInfo } from '$lib/ipc';
import { translate } from '$lib/i18n/translate.svelte';
import { ytdlpPreparing } from '$lib/stores/flags';

type Resolver = (url: string) => Promise<MediaInfo>;

/** Failures that mean the runtime or its yt-dlp is not there (yet), not that the page failed. */
const NOT_READY = [
  'Python bridge not initialized',
  'Python environment not initialized',
  'yt-dlp is not installed'
];

function textOf(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

/** The text to show for a failed analysis. */
export function resolveFailureText(error: unknown): string {
  const text = textOf(error);
  return NOT_READY.some((cause) => text.includes(cause)) ? translate('addTask.ytdlpPreparing') : text;
}

/** Resolves when `preparing` is false. */
function prepared(preparing: Readable<boolean>): Promise<void> {
  if (!get(preparing)) return Promise.resolve();
  return new Promise((resolve) => {
    let unsubscribe: (() => void) | undefined;
    let done = false;
    unsubscribe = preparing.subscribe((busy) => {
      if (busy || done) return;
      done = true;
      unsubscribe?.();
      resolve();
    });
    if (done) unsubscribe();
  });
}

/**
 * What yt-dlp finds on `url`, once the start-up has made yt-dlp ready. A failure rejects with the
 * text to show (`resolveFailureText`).
 */
export async function resolveMedia(
  url: string,
  resolve: Resolver = (u) => coreClient.resolveUrl(u),
  preparing: Readable<boolean> = ytdlpPreparing
): Promise<MediaInfo> {
  await prepared(preparing);
  try {
    return await resolve(url);
  } catch (error) {
    throw resolveFailureText(error);
  }
}
