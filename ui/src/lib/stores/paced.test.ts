import { get, writable } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { paced, type PaceClock } from './paced';
import { settings } from './settings';
import { createTaskStore, onlyProgressDiffers, progressRefreshMs, type UiTask } from './tasks';

/** A clock that moves only when told, running due timers as it passes them. */
function manualClock() {
  let now = 0;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let next = 1;
  const clock: PaceClock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      timers.push({ at: now + ms, fn, id: next });
      return next++;
    },
    clearTimeout: (id) => (timers = timers.filter((t) => t.id !== id)),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers.filter((t) => t.at <= now)) {
      timers = timers.filter((x) => x !== t);
      t.fn();
    }
  };
  return { clock, advance, pending: () => timers.length };
}

describe('paced', () => {
  it('shows the first value and urgent ones at once, and holds the rest to one per interval', () => {
    const { clock, advance, pending } = manualClock();
    const source = writable({ n: 0, urgent: false });
    const view = paced(source, 250, (_, next) => next.urgent, clock);
    const seen: number[] = [];
    const stop = view.subscribe((v) => seen.push(v.n));
    expect(seen).toEqual([0]);

    advance(100);
    source.set({ n: 1, urgent: false });
    source.set({ n: 2, urgent: false });
    expect(seen).toEqual([0]);
    advance(149);
    expect(seen).toEqual([0]);
    advance(1);
    expect(seen).toEqual([0, 2]); // the newest, once the interval is up

    source.set({ n: 3, urgent: true });
    expect(seen).toEqual([0, 2, 3]);

    // After a quiet spell a change shows at once.
    advance(1000);
    source.set({ n: 4, urgent: false });
    expect(seen).toEqual([0, 2, 3, 4]);

    source.set({ n: 5, urgent: false });
    stop();
    expect(pending()).toBe(0);
    expect(get(view).n).toBe(5); // a new reader starts from the source's value
  });
});

describe('the pace of progress redraws', () => {
  afterEach(() => vi.useRealTimers());

  it('reads an interval given as a function at each change', () => {
    const { clock, advance } = manualClock();
    let every = 250;
    const source = writable(0);
    const seen: number[] = [];
    const stop = paced(
      source,
      () => every,
      () => false,
      clock,
    ).subscribe((v) => seen.push(v));
    every = 1000;
    advance(100);
    source.set(1);
    advance(899);
    expect(seen).toEqual([0]);
    advance(1);
    expect(seen).toEqual([0, 1]);
    stop();
  });

  it.each([
    [500, 500],
    [100, 100],
    [1000, 1000],
    [20, 100],
    [60_000, 1000],
    [0, 500],
    [-5, 500],
    [Number.NaN, 500],
    ['250', 500],
    [undefined, 500],
  ])('the setting %s gives %s ms', (setting, expected) => {
    expect(progressRefreshMs(setting)).toBe(expected);
  });

  it('follows the settings store in the task store', () => {
    vi.useFakeTimers();
    settings.set({ ...get(settings), progressUpdateMs: 1000 });
    const store = createTaskStore({ client: { getTask: () => new Promise(() => {}), listTasks: async () => [] } });
    const shownProgress: number[] = [];
    const stop = store.shownTaskList.subscribe((list) => list[0] && shownProgress.push(list[0].progress));
    store.handleEvent({ type: 'TaskAdded', task_id: 'a', kind: 'm3u8' });
    store.handleEvent({ type: 'TaskStarted', task_id: 'a' });
    vi.advanceTimersByTime(150);
    store.handleEvent({ type: 'Progress', task_id: 'a', progress: 0.25, speed: 1, eta: 1 });
    vi.advanceTimersByTime(600); // past the default pace of 500 ms
    expect(shownProgress).toEqual([0]);
    vi.advanceTimersByTime(500); // and past 1000 ms since the task was first shown
    expect(shownProgress).toEqual([0, 0.25]);
    stop();
    settings.set({ ...get(settings), progressUpdateMs: 500 });
  });
});

describe('onlyProgressDiffers', () => {
  const task = (over: Partial<UiTask> = {}): UiTask => ({
    id: 'a',
    name: 'A',
    url: '',
    kind: 'm3u8',
    status: 'running',
    progress: 0.1,
    speed: 1,
    eta: 0,
    size: 0,
    downloaded: 0,
    createdAt: 1,
    ...over,
  });
  it.each([
    ['the same records', [task()], [task()], true],
    ['new numbers', [task()], [task({ progress: 0.5, speed: 9, eta: 3, downloaded: 100 })], true],
    ['a new status', [task()], [task({ status: 'completed' })], false],
    ['a new name', [task()], [task({ name: 'B' })], false],
    ['a field that appeared', [task()], [task({ warning: 'w' })], false],
    ['a field that went', [task({ warning: 'w' })], [task()], false],
    ['another task', [task()], [task({ id: 'b' })], false],
    ['one task more', [task()], [task(), task({ id: 'b' })], false],
  ])('%s: %s', (_, shown, next, expected) => {
    const map = (list: UiTask[]) => new Map(list.map((t) => [t.id, t]));
    expect(onlyProgressDiffers(map(shown), map(next))).toBe(expected);
  });
});
