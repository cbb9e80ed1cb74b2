// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLocale } from '$lib/i18n/translate.svelte';
import PreviewPlayer from './PreviewPlayer.svelte';
import { Stage, settle as settleFor } from '$lib/testing/stage';

let stage: Stage;
const settle = () => settleFor(4);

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
  stage = new Stage();
});

afterEach(() => {
  stage.remove();
  setLocale('en');
});

async function open() {
  const onClose = vi.fn();
  stage.show(PreviewPlayer, { open: true, url: '', title: 'Clip', onClose });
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
    expect(stage.target.querySelector('[data-dialog="preview"]')).not.toBeNull();
  });

  it.each([
    ['the player', '[data-player]'],
    ['the seek bar', '[data-seekbar]'],
    ['the page outside the dialog', null],
  ])('closes on Escape with the focus on %s', async (_where, selector) => {
    const onClose = await open();
    const el = selector ? stage.target.querySelector<HTMLElement>(selector)! : document.body;
    el.focus();
    key(el, 'Escape');
    flushSync();
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe('PreviewPlayer texts', () => {
  it.each([
    ['en', 'Waiting for preview server...', ['Close', 'Seek', 'Play', 'Mute']],
    ['de', 'Warte auf den Vorschau-Server...', ['Schließen', 'Springen', 'Abspielen', 'Stummschalten']],
    ['ja', 'プレビューサーバーを待っています...', ['閉じる', 'シーク', '再生', 'ミュート']],
  ])('speaks %s while it waits for its server', async (locale, waiting, names) => {
    setLocale(locale as 'en' | 'de' | 'ja');
    await open();
    expect(stage.find('[data-waiting]')!.textContent!.trim()).toBe(waiting);
    const labels = ['[data-action="close"]', '[data-seekbar]', '[data-action="play"]', '[data-action="mute"]'].map(
      (selector) => stage.find(`[data-dialog="preview"] ${selector}`)!.getAttribute('aria-label'),
    );
    expect(labels).toEqual(names);
  });
});
