// Day grouping, labels and clear cut-offs of the History screen.
import type { HistoryEntry, HistoryQuery } from '$lib/ipc/types';
import { getLocale } from '$lib/i18n/translate.svelte';

const DAY_MS = 86_400_000;

/** The moment of `completed_at`: seconds, milliseconds from 1e12 on, or a date text. */
export function completedDate(value: number | string): Date {
  if (typeof value === 'string') return new Date(value);
  return new Date(value >= 1_000_000_000_000 ? value : value * 1000);
}

/** The local calendar date, written YYYY-MM-DD. */
export function localDateKey(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export interface DayGroup {
  key: string;
  label: string;
  items: HistoryEntry[];
}

export interface DayWords {
  today: string;
  yesterday: string;
}

function longDate(key: string, locale: string): string {
  const [y, m, d] = key.split('-').map(Number);
  return new Date(y, m - 1, d).toLocaleDateString(locale, { year: 'numeric', month: 'long', day: 'numeric' });
}

/**
 * Groups consecutive entries of one local day, in the order given (not sorted again); older days
 * are labelled in `locale`, by default the interface's language.
 */
export function groupByDay(
  entries: HistoryEntry[],
  now: Date,
  words: DayWords,
  locale: string = getLocale(),
): DayGroup[] {
  const today = localDateKey(now);
  const yesterday = localDateKey(new Date(now.getTime() - DAY_MS));
  const groups: DayGroup[] = [];
  for (const entry of entries) {
    const key = localDateKey(completedDate(entry.completed_at));
    const last = groups[groups.length - 1];
    if (last && last.key === key) {
      last.items.push(entry);
      continue;
    }
    const label = key === today ? words.today : key === yesterday ? words.yesterday : longDate(key, locale);
    groups.push({ key, label, items: [entry] });
  }
  return groups;
}

/** The entry's local time as two-digit hour and minute, in `locale` (by default the interface's). */
export function entryTime(entry: HistoryEntry, locale: string = getLocale()): string {
  return completedDate(entry.completed_at).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

export type ClearAge = 30 | 7 | 1 | 'all';

/** The cut-off in Unix seconds sent for a clear-by-age item, from the time it was chosen. */
export function clearCutoff(age: ClearAge, nowMs: number): number {
  if (age === 'all') return 9_999_999_999;
  return Math.floor(nowMs / 1000) - age * 86_400;
}

/** The most rows the back end answers to one `history` query, the newest first. */
export const HISTORY_ROWS = 200;

/** The `history` query for the search box's text. */
export function historyQuery(search: string): HistoryQuery {
  const text = search.trim();
  return text ? { search: text, limit: 100 } : { limit: 100 };
}
