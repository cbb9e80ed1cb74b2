import { writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, type UiSettings } from '$lib/stores/settings';
import { SAVE_DELAY_MS, SettingsDraft, startingCopy, withLanguage, without } from './draft.svelte';

// A settings store as the screen sees it: a value and a save that records what it was given.
function source(initial: Partial<UiSettings> = {}) {
  const store = writable<UiSettings>({ ...structuredClone(DEFAULT_SETTINGS), ...initial } as UiSettings);
  const saved: UiSettings[] = [];
  return {
    saved,
    set: store.set,
    subscribe: store.subscribe,
    save: async (record: UiSettings) => {
      saved.push(structuredClone(record));
      store.set(record);
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the working copy', () => {
  it('starts at the screen values (dark theme) and saves nothing before it follows the store', () => {
    const s = source();
    const draft = new SettingsDraft(s);
    expect(draft.value).toEqual(startingCopy());
    expect(draft.value.theme).toBe('dark');
    draft.edit({ concurrentLimit: 5 });
    vi.advanceTimersByTime(SAVE_DELAY_MS * 3);
    expect(s.saved).toEqual([]);
    draft.follow();
    // the loaded record replaces what was changed before it arrived
    expect(draft.value.concurrentLimit).toBe(3);
    expect(draft.value.theme).toBe('system');
  });

  it.each([
    { edits: 1, gapMs: 0 },
    { edits: 5, gapMs: 100 },
    { edits: 10, gapMs: SAVE_DELAY_MS - 1 },
  ])('a burst of $edits edits $gapMs ms apart gives one save of the final state', ({ edits, gapMs }) => {
    const s = source();
    const draft = new SettingsDraft(s);
    draft.follow();
    for (let i = 1; i <= edits; i++) {
      draft.edit({ bandwidthLimit: i });
      vi.advanceTimersByTime(gapMs);
    }
    expect(s.saved).toHaveLength(0);
    vi.advanceTimersByTime(SAVE_DELAY_MS);
    expect(s.saved).toHaveLength(1);
    expect(s.saved[0]).toEqual({ ...DEFAULT_SETTINGS, bandwidthLimit: edits });
    expect(Object.keys(s.saved[0]).sort()).toEqual(Object.keys(DEFAULT_SETTINGS).sort());
  });

  it('edits further apart than the delay are saved one by one', () => {
    const s = source();
    const draft = new SettingsDraft(s);
    draft.follow();
    draft.edit({ queueOrder: 'bottom' });
    vi.advanceTimersByTime(SAVE_DELAY_MS);
    draft.edit({ downloadFailRetries: 5 });
    vi.advanceTimersByTime(SAVE_DELAY_MS);
    expect(s.saved.map((r) => [r.queueOrder, r.downloadFailRetries])).toEqual([
      ['bottom', 3],
      ['bottom', 5],
    ]);
  });

  it('a held-back edit (the slider while dragged) waits for the release', () => {
    const s = source();
    const draft = new SettingsDraft(s);
    draft.follow();
    for (const v of [10, 20, 30]) draft.edit({ bandwidthLimit: v }, { save: false });
    vi.advanceTimersByTime(SAVE_DELAY_MS * 2);
    expect(s.saved).toHaveLength(0);
    expect(draft.value.bandwidthLimit).toBe(30);
    draft.edit({ bandwidthLimit: 30 });
    vi.advanceTimersByTime(SAVE_DELAY_MS);
    expect(s.saved.map((r) => r.bandwidthLimit)).toEqual([30]);
  });

  it.each([
    { what: 'within the delay', waitMs: 10, saves: [7] },
    { what: 'after the save ran', waitMs: SAVE_DELAY_MS, saves: [7] },
  ])('leaving $what sends the change exactly once', ({ waitMs, saves }) => {
    const s = source();
    const draft = new SettingsDraft(s);
    draft.follow();
    draft.edit({ autoRemoveCompletedDays: 7 });
    vi.advanceTimersByTime(waitMs);
    draft.leave();
    vi.advanceTimersByTime(SAVE_DELAY_MS * 2);
    expect(s.saved.map((r) => r.autoRemoveCompletedDays)).toEqual(saves);
  });

  it('leaving without a change saves nothing and stops following the store', () => {
    const s = source();
    const draft = new SettingsDraft(s);
    draft.follow();
    draft.leave();
    s.set({ ...structuredClone(DEFAULT_SETTINGS), concurrentLimit: 10 } as UiSettings);
    vi.advanceTimersByTime(SAVE_DELAY_MS);
    expect(s.saved).toEqual([]);
    expect(draft.value.concurrentLimit).toBe(3);
  });

  it('a value from the store fills every key but those edited and not yet saved', () => {
    const s = source();
    const draft = new SettingsDraft(s);
    draft.follow();
    draft.edit({ concurrentLimit: 10, trustedSites: [] });
    // e.g. the consent dialog trusted a site and reloaded the store meanwhile
    s.set({
      ...structuredClone(DEFAULT_SETTINGS),
      concurrentLimit: 1,
      trustedSites: ['a.test'],
      locale: 'fr',
    } as UiSettings);
    expect(draft.value.concurrentLimit).toBe(10);
    expect(draft.value.locale).toBe('fr');
    expect(draft.value.trustedSites).toEqual([]);
    vi.advanceTimersByTime(SAVE_DELAY_MS);
    expect(s.saved[0]).toMatchObject({ concurrentLimit: 10, locale: 'fr', trustedSites: [] });
    // once saved, the store's values win again
    s.set({ ...s.saved[0], concurrentLimit: 2 });
    expect(draft.value.concurrentLimit).toBe(2);
  });
});

describe('subtitle languages', () => {
  it.each([
    { list: [], text: 'en', next: ['en'] },
    { list: [], text: '  zh-TW  ', next: ['zh-TW'] },
    { list: ['en'], text: 'EN', next: null },
    { list: ['zh-TW'], text: 'zh-tw', next: null },
    { list: ['en'], text: '   ', next: null },
    { list: [], text: '', next: null },
    { list: ['en'], text: 'en, ja', next: ['en', 'en, ja'] },
    { list: ['en'], text: 'Ja', next: ['en', 'Ja'] },
  ])('adding "$text" to $list gives $next', ({ list, text, next }) => {
    expect(withLanguage(list, text)).toEqual(next);
  });

  it.each([
    { list: ['en', 'ja', 'en'], entry: 'en', next: ['ja'] },
    { list: ['en', 'EN'], entry: 'en', next: ['EN'] },
    { list: ['a.test'], entry: 'b.test', next: ['a.test'] },
  ])('removing "$entry" from $list gives $next', ({ list, entry, next }) => {
    expect(without(list, entry)).toEqual(next);
  });
});
