// The small windows a task card opens (remove, error details, enlarged thumbnail) and its preview
// player, kept by the Downloads screen rather than by the card: the list draws only the cards in
// view, and an open window must outlive its card leaving that range.
import { getContext, setContext } from 'svelte';

export type CardWindow =
  | { kind: 'remove'; taskId: string }
  | { kind: 'error'; taskId: string }
  | { kind: 'thumbnail'; taskId: string; src: string }
  | { kind: 'preview'; taskId: string };

/** The one card window open on the screen, if any: each is modal, so a second cannot be opened. */
export class CardWindows {
  current = $state<CardWindow | null>(null);

  open(window: CardWindow): void {
    this.current = window;
  }

  close(): void {
    this.current = null;
  }
}

const KEY = Symbol('card-windows');

/** Called by the screen that lists the cards and draws their windows. */
export function provideCardWindows(): CardWindows {
  return setContext(KEY, new CardWindows());
}

/** The windows of the screen the card is drawn in. */
export function cardWindows(): CardWindows {
  const windows = getContext<CardWindows | undefined>(KEY);
  if (!windows) throw new Error('a task card is drawn only inside a screen that provides its windows');
  return windows;
}
