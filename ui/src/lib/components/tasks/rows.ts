// Which cards of a long list to draw: those in view, and a few either side so that scrolling
// shows drawn cards before the next ones are made.

/** A card's height and the gap below it, in pixels; every card has the same. */
export const CARD_PITCH = 98 + 8;
/** The list's padding above the first card. */
const LIST_PADDING = 16;
/** Cards drawn beyond each edge of the view. */
const OVERSCAN = 6;
/** The view height assumed before the list has been laid out. */
const UNMEASURED_HEIGHT = 1200;

/** The cards `first` (inclusive) to `end` (exclusive) of `count` that a view at `scrollTop` shows. */
export function visibleRows(count: number, scrollTop: number, viewHeight: number): { first: number; end: number } {
  return visibleSpan(count, (i) => i * CARD_PITCH, scrollTop, viewHeight);
}

/** The first index in [0, count] whose `topOf` is beyond `limit` (`strict`) or at least `limit`. */
function search(count: number, topOf: (i: number) => number, limit: number, strict: boolean): number {
  let low = 0;
  let high = count;
  while (low < high) {
    const mid = (low + high) >> 1;
    const top = topOf(mid);
    if (strict ? top > limit : top >= limit) high = mid;
    else low = mid + 1;
  }
  return low;
}

/**
 * The same for rows of different heights: row i starts `topOf(i)` px below the list's padding
 * (`topOf(count)` is the height of them all, and tops rise with i).
 */
export function visibleSpan(
  count: number,
  topOf: (i: number) => number,
  scrollTop: number,
  viewHeight: number,
  padding = LIST_PADDING,
): { first: number; end: number } {
  const height = viewHeight > 0 ? viewHeight : UNMEASURED_HEIGHT;
  const top = Math.max(0, scrollTop - padding);
  // The row holding the view's top edge, and the first row that starts below its bottom edge.
  const holding = search(count, topOf, top, true) - 1;
  const below = search(count, topOf, top + height, false);
  const end = Math.min(count, below + OVERSCAN);
  const first = Math.max(0, holding - OVERSCAN);
  return { first: Math.min(first, end), end };
}

/** Reports `node`'s height now and whenever it changes (a resized window, a banner shown above it). */
export function watchHeight(node: HTMLElement, report: (height: number) => void) {
  report(node.clientHeight);
  if (typeof ResizeObserver !== 'function') return {};
  const observer = new ResizeObserver(() => report(node.clientHeight));
  observer.observe(node);
  return { destroy: () => observer.disconnect() };
}
