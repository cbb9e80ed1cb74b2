// The preview player's arithmetic: where the playhead may go while the download is still running.

export interface ReadyState {
  ready: number;
  total: number;
  finalized: boolean;
}

/** The progress address beside a preview playlist address; its query (the access token) goes along. */
export function progressUrl(playlistUrl: string): string {
  try {
    const url = new URL(playlistUrl);
    url.pathname = url.pathname.replace('/playlist.m3u8', '').replace(/\/$/, '') + '/progress';
    return url.toString();
  } catch {
    return playlistUrl.replace('/playlist.m3u8', '') + '/progress';
  }
}

export function downloadedPercent({ ready, total, finalized }: ReadyState): number {
  return total > 0 && !finalized ? (ready / total) * 100 : 100;
}

export function playedPercent(current: number, duration: number): number {
  return duration > 0 ? (current / duration) * 100 : 0;
}

/** Target of a click at `fraction` of the seek bar; null when the bar takes no clicks yet. */
export function seekTarget(fraction: number, duration: number, state: ReadyState): number | null {
  if (state.total <= 0) return null;
  const f = Math.min(1, Math.max(0, fraction));
  const length = Number.isFinite(duration) && duration > 0 ? duration : state.total;
  const target = f * length;
  return state.finalized ? target : Math.min(target, state.ready);
}

/** The seconds a press of ← or → on the seek bar moves the playhead. */
export const SEEK_STEP_SECONDS = 5;

/** Target of a step of `seconds` (negative: back) from `current`; null when the bar takes no seeks yet. */
export function stepTarget(current: number, seconds: number, duration: number, state: ReadyState): number | null {
  if (state.total <= 0) return null;
  const length = Number.isFinite(duration) && duration > 0 ? duration : state.total;
  return seekTarget((current + seconds) / length, duration, state);
}

/** Where a seek that went past the downloaded part is pulled back to; null to leave it. */
export function pullBack(current: number, state: ReadyState): number | null {
  if (state.finalized || state.ready <= 0 || current <= state.ready) return null;
  return Math.max(0, state.ready - 0.1);
}

/** Seconds buffered ahead of the playhead in the range that holds it; 0 when the playhead is outside every range. */
export function bufferedAhead(ranges: Pick<TimeRanges, 'length' | 'start' | 'end'>, current: number): number {
  for (let i = 0; i < ranges.length; i++) {
    if (ranges.start(i) <= current + 0.1 && current < ranges.end(i)) return ranges.end(i) - current;
  }
  return 0;
}
