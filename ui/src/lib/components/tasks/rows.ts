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
  const height = viewHeight > 0 ? viewHeight : UNMEASURED_HEIGHT;
  const top = Math.max(0, scrollTop - LIST_PADDING);
  const first = Math.max(0, Math.floor(top / CARD_PITCH) - OVERSCAN);
  const end = Math.min(count, Math.ceil((top + height) / CARD_PITCH) + OVERSCAN);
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
