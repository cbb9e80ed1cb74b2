// Page analysis for the format and subtitle selectors: it waits while the start-up is still laying
// out the runtime and yt-dlp. A failure is shown by its cause (`errorCause`).
import { get, type Readable } from 'svelte/store';
import { failureOf } from '$lib/errors/cause';
import { coreClient, type MediaInfo } from '$lib/ipc';
import { ytdlpPreparing } from '$lib/stores/flags';

type Resolver = (url: string) => Promise<MediaInfo>;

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
 * failure's report, or its text when it has none.
 */
export async function resolveMedia(
  url: string,
  resolve: Resolver = (u) => coreClient.resolveUrl(u),
  preparing: Readable<boolean> = ytdlpPreparing,
): Promise<MediaInfo> {
  await prepared(preparing);
  try {
    return await resolve(url);
  } catch (error) {
    throw failureOf(error);
  }
}
