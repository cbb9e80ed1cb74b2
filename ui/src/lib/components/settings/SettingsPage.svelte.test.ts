// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import type { Rule } from '$lib/ipc/types';
import { coreInitialized, settings } from '$lib/stores';
import { DEFAULT_SETTINGS } from '$lib/stores/settings';
import SettingsPage from './SettingsPage.svelte';
import { Stage, settle } from '$lib/testing/stage';

let bridge: MockBridge;
let stage: Stage;
let backend: Record<string, unknown>;
let userRules: Rule[];
let failRuleSaves: boolean;

const type = (sel: string, value: string) => stage.type(sel, value);
const saves = () =>
  bridge.calls
    .filter((c) => c.cmd === 'plugin:mivo|update_settings')
    .map((c) => JSON.parse(c.args.settingsJson as string));
const ruleSaves = () =>
  bridge.calls
    .filter((c) => c.cmd === 'plugin:mivo|save_user_rules')
    .map((c) => JSON.parse(c.args.rulesJson as string) as Rule[]);

const youtube: Rule = {
  id: 'default-youtube',
  domain: 'youtube.com',
  name: 'YouTube',
  handler: 'ytdlp',
  detect: 'page',
  enabled: true,
  isDefault: true,
};
const merged = () =>
  [youtube, ...userRules].filter((r, i, list) =>
    r.isDefault ? !list.some((u) => !u.isDefault && u.id === r.id) : true,
  );

beforeEach(() => {
  bridge = installMockBridge();
  backend = { ...structuredClone(DEFAULT_SETTINGS), theme: undefined, trustedSites: ['a.test', 'b.test'] };
  userRules = [
    {
      id: 'user-1',
      domain: 'v.test',
      name: 'V',
      handler: 'm3u8',
      detect: 'm3u8',
      namingRule: '{title}',
      enabled: true,
      isDefault: false,
    },
  ];
  failRuleSaves = false;
  bridge.respond('plugin:mivo|get_settings', () => backend);
  bridge.respond('plugin:mivo|update_settings', ({ settingsJson }) => {
    backend = JSON.parse(settingsJson as string);
    return null;
  });
  bridge.respond('plugin:mivo|get_rules', () => merged());
  bridge.respond('plugin:mivo|get_user_rules', () => userRules);
  bridge.respond('plugin:mivo|save_user_rules', ({ rulesJson }) => {
    if (failRuleSaves) throw 'core not initialized';
    userRules = JSON.parse(rulesJson as string);
    return null;
  });
  bridge.respond('plugin:path|resolve_directory', ({ directory, path }) =>
    directory === 'Resource' ? `/res/${path}` : '/home/u/Downloads',
  );
  for (const cmd of ['ffmpeg_status', 'python_status', 'check_ytdlp_update', 'get_extension_info', 'init_python'])
    bridge.respond('plugin:mivo|' + cmd, () => null);
  bridge.respond('plugin:app|version', () => '2.6.1');
  coreInitialized.set(true);
  stage = new Stage();
});

afterEach(() => {
  stage.remove();
  removeMockBridge();
  coreInitialized.set(false);
  settings.set({ ...structuredClone(DEFAULT_SETTINGS) });
  vi.useRealTimers();
});

async function open() {
  stage.show(SettingsPage);
  await settle();
  expect(stage.find('[data-screen=settings]')!.dataset.ready).toBe('true');
}

describe('the Settings screen', () => {
  it('leaving within the delay saves the pending change instead of dropping it', async () => {
    await open();
    await stage.press('[data-tab=performance]');
    const list = stage.find<HTMLSelectElement>('[data-control=concurrentLimit]')!;
    list.value = '5';
    list.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(saves()).toHaveLength(0);
    stage.clear();
    await settle();
    expect(saves()).toHaveLength(1);
    expect(saves()[0]).toMatchObject({ concurrentLimit: 5, trustedSites: ['a.test', 'b.test'] });
  });

  it('Enter in the language box adds a trimmed code once, ignoring letter case; × removes it', async () => {
    await open();
    await stage.press('[data-tab=downloads]');
    expect(stage.find('[data-no-langs]')).not.toBeNull();
    for (const text of [' en ', 'EN', 'zh-TW']) {
      type('[data-lang-input]', text);
      const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
      stage.find('[data-lang-input]')!.dispatchEvent(enter);
      flushSync();
      expect(enter.defaultPrevented).toBe(true);
      expect(stage.find<HTMLInputElement>('[data-lang-input]')!.value).toBe('');
    }
    expect(stage.all('[data-chip]').map((c) => c.getAttribute('data-chip'))).toEqual(['en', 'zh-TW']);
    await stage.press('[data-chip="en"] [data-action=remove-lang]');
    expect(stage.all('[data-chip]').map((c) => c.getAttribute('data-chip'))).toEqual(['zh-TW']);
  });

  it('a removed trusted site stays listed until its save ran', async () => {
    await open();
    await stage.press('[data-tab=security]');
    await stage.press('[data-site="a.test"] [data-action=remove-site]');
    expect(stage.all('[data-site]')).toHaveLength(2);
    await new Promise((r) => setTimeout(r, 400));
    await settle();
    expect(stage.all('[data-site]').map((e) => e.getAttribute('data-site'))).toEqual(['b.test']);
    expect(backend.trustedSites).toEqual(['b.test']);
  });
});

describe('the rule editor', () => {
  it('an override keeps the built-in id, so the user rule takes its place in the merged list', async () => {
    await open();
    await stage.press('[data-tab=rules]');
    await stage.press('[data-rule="default-youtube"] [data-action=override]');
    expect(stage.find('#rule-editor-title')!.textContent!.trim()).toBe('Add Rule');
    type('[data-field=name]', 'My YouTube');
    await stage.press('[data-rule-editor] [data-action=save]');
    expect(stage.find('[data-rule-editor]')).toBeNull();
    expect(
      ruleSaves()
        .at(-1)!
        .map((r) => r.id),
    ).toEqual(['user-1', 'default-youtube']);
    expect(stage.all('[data-rule]').map((e) => e.getAttribute('data-rule'))).toEqual(['user-1', 'default-youtube']);
    expect(stage.find('[data-rule="default-youtube"] [data-origin]')!.getAttribute('data-origin')).toBe('user');
  });

  it('editing keeps the naming rule the form does not show', async () => {
    await open();
    await stage.press('[data-tab=rules]');
    await stage.press('[data-rule="user-1"] [data-action=edit]');
    expect(stage.find('#rule-editor-title')!.textContent!.trim()).toBe('Edit Rule');
    type('[data-field=urlPattern]', ' *.m3u8 ');
    await stage.press('[data-rule-editor] [data-action=save]');
    expect(ruleSaves().at(-1)).toEqual([
      {
        id: 'user-1',
        domain: 'v.test',
        name: 'V',
        handler: 'm3u8',
        detect: 'm3u8',
        urlPattern: '*.m3u8',
        namingRule: '{title}',
        enabled: true,
        isDefault: false,
      },
    ]);
    expect(stage.find('[data-rule="user-1"] [data-rule-domain]')!.textContent!.trim()).toBe('v.test · *.m3u8');
  });

  it('a failed save says so, keeps the editor open and leaves the lists as stored', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await open();
    await stage.press('[data-tab=rules]');
    failRuleSaves = true;
    await stage.press('[data-action=add-rule]');
    type('[data-field=domain]', 'new.test');
    type('[data-field=name]', 'New');
    await stage.press('[data-rule-editor] [data-action=save]');
    expect(stage.find('[data-rule-editor]')).not.toBeNull();
    expect(stage.find('[data-save-failed]')!.textContent).toBe('The rules could not be saved. Please try again.');
    expect(stage.all('[data-rule]').map((e) => e.getAttribute('data-rule'))).toEqual(['default-youtube', 'user-1']);
    // the next save sends the stored list plus this rule only, not a leftover of the failed one
    failRuleSaves = false;
    await stage.press('[data-rule-editor] [data-action=save]');
    expect(
      ruleSaves()
        .at(-1)!
        .map((r) => r.domain),
    ).toEqual(['v.test', 'new.test']);
  });

  it('blank domain or name saves nothing and keeps the editor open without a message', async () => {
    await open();
    await stage.press('[data-tab=rules]');
    await stage.press('[data-action=add-rule]');
    type('[data-field=domain]', '   ');
    type('[data-field=name]', 'X');
    await stage.press('[data-rule-editor] [data-action=save]');
    expect(stage.find('[data-rule-editor]')).not.toBeNull();
    expect(stage.find('[data-save-failed]')).toBeNull();
    expect(ruleSaves()).toEqual([]);
  });
});
