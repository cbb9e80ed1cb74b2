// @vitest-environment jsdom
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import { extensionInfo } from '$lib/stores/flags';
import ExtensionSetupDialog from './ExtensionSetupDialog.svelte';
import { Stage, settle } from '$lib/testing/stage';

let bridge: MockBridge;
let stage: Stage;
const find = (ext: string) => stage.target.querySelector(`[data-ext="${ext}"]`) as HTMLElement | null;
const phase = () => (stage.target.querySelector('[data-dialog="extension-setup"]') as HTMLElement).dataset.phase;

beforeEach(() => {
  bridge = installMockBridge();
  bridge.respond('plugin:path|resolve_directory', ({ directory }) =>
    directory === 'Home' ? '/home/u' : '/home/u/Documents',
  );
  bridge.respond('plugin:mivo|reveal_in_finder', () => null);
  stage = new Stage();
  localStorage.clear();
  extensionInfo.set(null);
});

afterEach(() => {
  stage.remove();
  removeMockBridge();
});

function show(onDismiss = vi.fn()) {
  stage.show(ExtensionSetupDialog, { zipPath: '/app/resources/extension.zip', onDismiss });
  return onDismiss;
}

describe('the extension setup dialog', () => {
  it('consent: the real folder, the emphasis as an element, "Skip for now" dismisses', async () => {
    // A German desktop names its documents folder in user-dirs.dirs.
    bridge.respond('plugin:path|resolve_directory', ({ directory }) =>
      directory === 'Home' ? '/home/u' : '/home/u/Dokumente',
    );
    const dismissed = show();
    await settle();
    expect(phase()).toBe('consent');
    expect(find('consent-path')!.textContent).toBe('~/Dokumente/Mivo Extension/');
    expect(find('consent')!.querySelector('strong')!.textContent).toBe('Documents');
    expect(find('done')).toBeNull();
    find('skip')!.click();
    expect(dismissed).toHaveBeenCalledTimes(1);
  });

  it('a failed copy shows its text in red above the button; no button while copying', async () => {
    let fail!: (why: unknown) => void;
    bridge.respond('plugin:mivo|setup_extension', () => new Promise((_, reject) => (fail = reject)));
    show();
    find('copy-extension')!.click();
    await settle();
    expect(phase()).toBe('setting_up');
    expect([find('skip'), find('done')]).toEqual([null, null]);
    fail({
      domain: 'Filesystem',
      kind: 'NotAFolder',
      code: 30007,
      message: 'create dest: Not a directory',
      retryable: false,
      requires_user_action: false,
      transient: false,
      path: '/home/u/Documents/Mivo Extension',
    });
    await settle();
    expect(phase()).toBe('consent');
    // A sentence the user can act on; the installer's text stays at hand.
    expect(find('error')!.textContent!.trim()).toBe(
      'The extension could not be copied: a file is in the place of the folder ~/Documents/Mivo Extension or of a folder above it.',
    );
    expect(find('error')!.title).toBe('create dest: Not a directory');
  });

  it('ready: the four steps with the installed folder, reveal marks itself, "Done" dismisses', async () => {
    bridge.respond('plugin:mivo|setup_extension', ({ appDataDir }) => ({
      path: appDataDir,
      bundled_version: '1.0.0',
      installed_version: '1.0.0',
      was_updated: true,
    }));
    const dismissed = show();
    find('copy-extension')!.click();
    await settle();
    expect(phase()).toBe('ready');
    const call = bridge.calls.find((c) => c.cmd === 'plugin:mivo|setup_extension')!;
    expect(call.args).toEqual({
      zipPath: '/app/resources/extension.zip',
      appDataDir: '/home/u/Documents/Mivo Extension',
    });
    expect(find('path')!.textContent).toBe('/home/u/Documents/Mivo Extension');
    expect(localStorage.getItem('mivo_ext_path')).toBe('/home/u/Documents/Mivo Extension');
    expect(get(extensionInfo)?.path).toBe('/home/u/Documents/Mivo Extension');
    expect(stage.target.querySelectorAll('[data-step]').length).toBe(4);
    // The steps a user of this system follows: the file manager, the GTK file chooser's keys.
    expect(stage.target.querySelector('[data-step="1"]')!.textContent).toContain(
      'Open the extension folder in your file manager',
    );
    expect(stage.target.querySelector('[data-step="3"]')!.textContent!.replace(/\s+/g, ' ')).toContain(
      'In the file picker, press Ctrl+L and paste the path below, then click Select.',
    );
    expect(find('reveal')!.textContent!.trim()).toBe('Show in File Manager');
    find('reveal')!.click();
    await settle();
    expect(find('reveal')!.textContent!.trim()).toBe('Shown in File Manager');
    find('done')!.click();
    expect(dismissed).toHaveBeenCalledTimes(1);
  });
});
