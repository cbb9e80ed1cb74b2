// @vitest-environment jsdom
import type { mount as Mount } from 'svelte';
import { writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import { DEFAULT_SETTINGS, type UiSettings } from '$lib/stores/settings';

let bridge: MockBridge;
let target: HTMLElement;
let tab: ReturnType<typeof Mount> | undefined;
// The component and Svelte's runtime come fresh with each case's modules.
let svelte: typeof import('svelte');
const flushSync = () => svelte.flushSync();
const settle = async () => {
  for (let i = 0; i < 6; i++) {
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
  }
};

beforeEach(() => {
  // Each case learns anew how this build is updated: the updater asks once per page.
  vi.resetModules();
  bridge = installMockBridge();
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(() => {
  if (tab) svelte.unmount(tab);
  tab = undefined;
  target.remove();
  removeMockBridge();
});

async function open() {
  svelte = await import('svelte');
  const { SettingsDraft } = await import('./draft.svelte');
  const { default: GeneralTab } = await import('./GeneralTab.svelte');
  const stored = writable<UiSettings>({ ...DEFAULT_SETTINGS });
  const draft = new SettingsDraft({ ...stored, save: async (r) => stored.set(r) });
  draft.follow();
  tab = svelte.mount(GeneralTab, { target, props: { draft } });
  flushSync();
  await settle();
}

describe('General settings', () => {
  it.each([
    ['system', false],
    ['appimage', true],
  ])('a build updated by "%s" offers Auto Update Check: %s', async (kind, offered) => {
    bridge.respond('plugin:app|bundle_type', () => kind);
    await open();
    expect(target.querySelector('[data-setting="enableNotification"]')).not.toBeNull();
    expect(target.querySelector('[data-setting="autoUpdateCheck"]') !== null).toBe(offered);
  });

  it('shows the language just chosen at once, in its own texts', async () => {
    await open();
    const { getLocale, setLocale } = await import('$lib/i18n/translate.svelte');
    const select = target.querySelector<HTMLSelectElement>('[data-control="locale"]')!;
    expect(select.value).toBe('auto');
    select.value = 'de';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(getLocale()).toBe('de');
    expect(select.value).toBe('de');
    expect(select.selectedOptions[0].textContent).toBe('Deutsch');
    setLocale('en');
  });
});
