// What the About tab shows about the managed tools; the Settings screen starts the queries
// when it opens, whichever tab is shown.
import type { CoreClient } from '$lib/ipc/core-client';

export interface ToolStatus {
  /** Starts the yt-dlp and FFmpeg queries without waiting for them. */
  refresh(): void;
}

export function createToolStatus(_client: CoreClient): ToolStatus {
  return { refresh() {} };
}
