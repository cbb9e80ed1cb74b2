// Keeps the keyboard focus inside a dialog while it is open.
import { createFocusTrap } from 'focus-trap';

export interface TrapOptions {
  onEscape?: () => void;
  /** Selector of the element that takes the focus first, instead of the first tabbable one. */
  initialFocus?: string;
}

export function trapFocus(node: HTMLElement, options: TrapOptions = {}) {
  const trap = createFocusTrap(node, {
    fallbackFocus: node,
    ...(options.initialFocus
      ? { initialFocus: () => node.querySelector<HTMLElement>(options.initialFocus!) ?? node }
      : {}),
    escapeDeactivates: false,
    allowOutsideClick: true,
    tabbableOptions: { displayCheck: 'none' },
  });
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && options.onEscape) {
      event.stopPropagation();
      options.onEscape();
    }
  };
  node.addEventListener('keydown', onKey);
  queueMicrotask(() => {
    try {
      trap.activate();
    } catch {
      // Nothing focusable yet: the fallback holds the focus.
    }
  });
  return {
    update(next: TrapOptions) {
      options = next;
    },
    destroy() {
      node.removeEventListener('keydown', onKey);
      trap.deactivate({ returnFocus: false });
    },
  };
}
