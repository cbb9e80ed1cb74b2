// Keeps the end of a field's text in view while the field is not being edited: a long path shows
// the folder's own name, not only its first folders.
export function endInView(node: HTMLInputElement, _value?: string) {
  const show = () => {
    if (document.activeElement !== node) node.scrollLeft = node.scrollWidth;
  };
  queueMicrotask(show);
  node.addEventListener('blur', show);
  return {
    update() {
      queueMicrotask(show);
    },
    destroy() {
      node.removeEventListener('blur', show);
    },
  };
}
