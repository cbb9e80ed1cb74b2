// A view of a store that follows it at a steady pace. Every change that redraws the window costs a
// layout, a paint and a composite; hundreds of running downloads change their numbers hundreds of
// times a second, far faster than anyone reads them. A paced view shows a value at once when it
// matters (`urgent`) or when the last one was shown at least `interval` ms ago, and otherwise shows
// the newest value once that interval is up. An interval given as a function is read at each change,
// so it can follow a setting.
import { readable, type Readable } from 'svelte/store';

export interface PaceClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: PaceClock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function paced<T>(
  source: Readable<T>,
  interval: number | (() => number),
  urgent: (shown: T, next: T) => boolean,
  clock: PaceClock = realClock,
): Readable<T> {
  return readable<T>(undefined as T, (set) => {
    let shown: T;
    let latest: T;
    let first = true;
    let shownAt = -Infinity;
    let timer: unknown;

    const show = (value: T) => {
      if (timer !== undefined) clock.clearTimeout(timer);
      timer = undefined;
      shown = value;
      shownAt = clock.now();
      set(value);
    };

    const unsubscribe = source.subscribe((value) => {
      latest = value;
      const waited = clock.now() - shownAt;
      const every = typeof interval === 'function' ? interval() : interval;
      if (first || waited >= every || urgent(shown, value)) {
        first = false;
        show(value);
      } else if (timer === undefined) {
        timer = clock.setTimeout(() => show(latest), every - waited);
      }
    });
    return () => {
      if (timer !== undefined) clock.clearTimeout(timer);
      unsubscribe();
    };
  });
}
