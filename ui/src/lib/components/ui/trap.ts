// Keeps the keyboard focus inside a dialog while it is open.
import { createFocusTrap } from 'focus-trap';

export function trapFocus(node: HTMLElement, options: { onEscape?: () => void } = {}) {
  const trap = createFocusTrap(node, {
    fallbackFocus: node,
    escapeDeactivates: false,
    allowOutsideClick: true,
    tabbableOptions: { displayCheck: 'none' }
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
    update(next: { onEscape?: () => void }) {
      options = next;
    },
    destroy() {
      node.removeEventListener('keydown', onKey);
      trap.deactivate({ returnFocus: false });
    }
  };
}
