// The History list as rows of known heights, so that only those in view are drawn (`visibleSpan`):
// each day's heading, then its entries. Every row is drawn at exactly the height given here.
import type { HistoryEntry } from '$lib/ipc/types';
import type { DayGroup } from './days';

/** A day's heading and the space under it; a later day's heading also has the space above it. */
export const HEAD_HEIGHT = 40;
export const GROUP_GAP = 24;
/** An entry: its name and actions, its size and time, and its path when it has one. */
export const ENTRY_HEIGHT = 72;
export const ENTRY_PATH_HEIGHT = 90;
export const ENTRY_GAP = 8;

export type HistoryRow =
  | { kind: 'head'; group: DayGroup; height: number; key: string }
  /** `box`: the entry's own height, `height` with the gap below it. */
  | { kind: 'entry'; group: DayGroup; entry: HistoryEntry; box: number; height: number; key: string };

/** The rows in order and where each starts: `tops[i]` for row i, `tops[rows.length]` the total. */
export function historyRows(groups: DayGroup[]): { rows: HistoryRow[]; tops: number[] } {
  const rows: HistoryRow[] = [];
  groups.forEach((group, g) => {
    rows.push({ kind: 'head', group, height: HEAD_HEIGHT + (g > 0 ? GROUP_GAP : 0), key: `${group.key}:${g}` });
    group.items.forEach((entry, i) => {
      const box = entry.path ? ENTRY_PATH_HEIGHT : ENTRY_HEIGHT;
      const height = box + (i < group.items.length - 1 ? ENTRY_GAP : 0);
      rows.push({ kind: 'entry', group, entry, box, height, key: `${group.key}:${g}:${entry.id}:${i}` });
    });
  });
  const tops = [0];
  for (const row of rows) tops.push(tops[tops.length - 1] + row.height);
  return { rows, tops };
}

/** The day whose heading stays on top of the view while its own heading row is not drawn. */
export function pinnedGroup(rows: HistoryRow[], first: number): DayGroup | null {
  const row = rows[first];
  return row && row.kind === 'entry' ? row.group : null;
}
