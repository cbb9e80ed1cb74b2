import { afterEach, describe, expect, it } from 'vitest';
import { setLocale } from '$lib/i18n/translate.svelte';
import type { HistoryEntry } from '$lib/ipc/types';
import { clearCutoff, completedDate, entryTime, groupByDay, historyQuery, localDateKey } from './days';

const words = { today: 'Today', yesterday: 'Yesterday' };
const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);
const entry = (id: string, completed_at: number | string): HistoryEntry => ({
  id,
  completed_at: completed_at as number,
  url: 'http://127.0.0.1/' + id,
  path: '',
  name: id,
  size: 1,
  error: null,
  page_url: null,
});
const secs = (d: Date) => Math.floor(d.getTime() / 1000);

describe('completed_at readings', () => {
  const moment = at(2026, 3, 4, 9, 5);
  it.each([
    ['seconds', secs(moment)],
    ['milliseconds', moment.getTime()],
    ['a date text', moment.toISOString()],
  ])('%s give the same moment', (_, value) => {
    expect(completedDate(value).getTime()).toBe(Math.floor(moment.getTime() / 1000) * 1000);
  });

  it('reads 999,999,999,999 as seconds and 1,000,000,000,000 as milliseconds', () => {
    expect(completedDate(999_999_999_999).getTime()).toBe(999_999_999_999_000);
    expect(completedDate(1_000_000_000_000).getTime()).toBe(1_000_000_000_000);
  });

  it('writes the local date with padded month and day', () => {
    expect(localDateKey(at(2026, 1, 5, 0, 0))).toBe('2026-01-05');
    expect(localDateKey(at(2026, 12, 31, 23, 59))).toBe('2026-12-31');
  });
});

describe('groupByDay', () => {
  const now = at(2026, 5, 10, 8, 0);

  it('splits at local midnight: 23:59 yesterday and 00:01 today', () => {
    const groups = groupByDay(
      [entry('a', secs(at(2026, 5, 10, 0, 1))), entry('b', secs(at(2026, 5, 9, 23, 59)))],
      now,
      words,
    );
    expect(groups.map((g) => [g.key, g.label, g.items.map((e) => e.id)])).toEqual([
      ['2026-05-10', 'Today', ['a']],
      ['2026-05-09', 'Yesterday', ['b']],
    ]);
  });

  it('labels older days with the long date and keeps seconds and milliseconds of one day together', () => {
    const day = at(2026, 2, 3, 14, 30);
    const groups = groupByDay([entry('s', secs(day)), entry('ms', day.getTime())], now, words, 'en-US');
    expect(groups).toHaveLength(1);
    expect(groups[0].label).toBe('February 3, 2026');
    expect(groups[0].items.map((e) => e.id)).toEqual(['s', 'ms']);
  });

  it('does not sort: a day that comes back after another starts a new group', () => {
    const groups = groupByDay(
      [entry('a', secs(at(2026, 5, 1))), entry('b', secs(at(2026, 4, 1))), entry('c', secs(at(2026, 5, 1)))],
      now,
      words,
    );
    expect(groups.map((g) => g.key)).toEqual(['2026-05-01', '2026-04-01', '2026-05-01']);
  });

  it('gives nothing for no entries', () => {
    expect(groupByDay([], now, words)).toEqual([]);
  });
});

describe('entryTime', () => {
  it('writes hours and minutes of the local time, the same for seconds and milliseconds', () => {
    const d = at(2026, 5, 10, 7, 4);
    expect(entryTime(entry('a', secs(d)), 'en-GB')).toBe('07:04');
    expect(entryTime(entry('a', d.getTime()), 'en-GB')).toBe('07:04');
  });
});

describe('dates in the interface language', () => {
  afterEach(() => setLocale('en'));

  it('label older days and write times as the interface language does, whatever the web view says', () => {
    const day = at(2026, 2, 3, 14, 30);
    const cases = [
      ['de', '3. Februar 2026', '14:30'],
      ['ja', '2026年2月3日', '14:30'],
      ['ko', '2026년 2월 3일', day.toLocaleTimeString('ko', { hour: '2-digit', minute: '2-digit' })],
    ] as const;
    for (const [locale, label, time] of cases) {
      setLocale(locale);
      expect(groupByDay([entry('a', secs(day))], at(2026, 5, 10), words)[0].label).toBe(label);
      expect(entryTime(entry('a', secs(day)))).toBe(time);
    }
  });
});

describe('clearCutoff', () => {
  const nowMs = 1_700_000_000_999.7;
  it.each([
    [30, 1_700_000_000 - 30 * 86400],
    [7, 1_700_000_000 - 7 * 86400],
    [1, 1_700_000_000 - 86400],
    ['all', 9_999_999_999],
  ] as const)('older than %s', (age, cutoff) => {
    expect(clearCutoff(age, nowMs)).toBe(cutoff);
  });
});

describe('historyQuery', () => {
  it.each([
    ['', { limit: 100 }],
    ['   ', { limit: 100 }],
    ['  cat  ', { search: 'cat', limit: 100 }],
  ])('for %j', (text, query) => {
    expect(historyQuery(text)).toEqual(query);
  });
});
