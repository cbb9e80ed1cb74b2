// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import PreviewPlayer from './PreviewPlayer.svelte';

let target: HTMLElement;
let player: ReturnType<typeof mount> | undefined;
const settle = async () => {
  for (let i = 0; i < 4; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
};

beforeEach(() => {
  // jsdom has no media playback.
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve());
  // Nor animations: the closing fade ends at once.
  Element.prototype.animate ??= function () {
    const animation = { onfinish: null as null | (() => void), cancel() {}, finished: Promise.resolve() };
    setTimeout(() => animation.onfinish?.(), 0);
    return animation as unknown as Animation;
  };
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(() => {
  if (player) unmount(player);
  player = undefined;
  target.remove();
});

async function open() {
  const onClose = vi.fn();
  player = mount(PreviewPlayer, { target, props: { open: true, url: '', title: 'Clip', onClose } });
  flushSync();
  await settle();
  return onClose;
}

const key = (el: EventTarget, k: string) =>
  el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

describe('PreviewPlayer', () => {
  it('gives the focus to the player, not to Close, so Space does not close it', async () => {
    const onClose = await open();
    const focused = document.activeElement as HTMLElement;
    expect(focused.matches('[data-dialog="preview"] video[data-player]')).toBe(true);
    key(focused, ' ');
    flushSync();
    expect(onClose).not.toHaveBeenCalled();
    expect(target.querySelector('[data-dialog="preview"]')).not.toBeNull();
  });

  it.each([
    ['the player', '[data-player]'],
    ['the seek bar', '[data-seekbar]'],
    ['the page outside the dialog', null],
  ])('closes on Escape with the focus on %s', async (_where, selector) => {
    const onClose = await open();
    const el = selector ? target.querySelector<HTMLElement>(selector)! : document.body;
    el.focus();
    key(el, 'Escape');
    flushSync();
    expect(onClose).toHaveBeenCalledOnce();
  });
});
