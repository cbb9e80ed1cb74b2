// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import { extensionInfo, ytdlpReady } from '$lib/stores/flags';
import { setLocale } from '$lib/i18n/translate.svelte';
import type { ToolStatus } from './tools.svelte';
import AboutTab from './AboutTab.svelte';
import AboutFooter from './AboutFooter.svelte';
import { PRODUCT_PAGE } from './product-pages';
import { updater } from '$lib/update';
import { Stage, settle as settleFor } from '$lib/testing/stage';

let bridge: MockBridge;
let stage: Stage;
const text = (about: string) => stage.target.querySelector(`[data-about="${about}"]`)?.textContent?.trim() ?? null;
const settle = () => settleFor(4);

function tools(fields: Partial<ToolStatus> = {}): ToolStatus {
  return {
    ytdlpVersion: '',
    ffmpegInstalled: false,
    ffmpegVersion: '',
    ffmpegSystem: false,
    ffmpegInstallable: true,
    installing: false,
    refresh() {},
    installFfmpeg: vi.fn(async () => {}),
    ...fields,
  };
}

function show(status: ToolStatus, onSetUpExtension = () => {}) {
  stage.show(AboutTab, { tools: status, onSetUpExtension });
}

beforeEach(() => {
  bridge = installMockBridge();
  bridge.respond('plugin:shell|open', () => null);
  stage = new Stage();
  extensionInfo.set(null);
  ytdlpReady.set(false);
});

afterEach(() => {
  stage.remove();
  removeMockBridge();
  setLocale('en');
});

describe('the About tab', () => {
  it('shows "0.1.0" while the updater does not know the version, and the not-set-up extension', () => {
    const setUp = vi.fn();
    show(tools(), setUp);
    expect(text('version')).toBe('0.1.0');
    expect(text('check-updates')).toBe('Check for Updates');
    expect(text('extension-line')).toBe('Not set up yet.');
    expect(text('extension-setup')).toBe('Set Up');
    (stage.target.querySelector('[data-about="extension-setup"]') as HTMLElement).click();
    expect(setUp).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      {
        path: '/home/u/Documents/Mivo Extension',
        bundled_version: '1.0.0',
        installed_version: '1.0.0',
        was_updated: false,
      },
      'v1.0.0 · /home/u/Documents/Mivo Extension',
    ],
    // A remembered folder that can no longer be read.
    [{ path: '/gone', bundled_version: '', installed_version: '', was_updated: false }, 'v · /gone'],
  ])('the extension line for %o', (info, line) => {
    extensionInfo.set(info);
    show(tools());
    flushSync();
    expect(text('extension-line')).toBe(line);
    expect(text('extension-setup')).toBe('View Guide');
  });

  it.each([
    [{ ffmpegInstalled: false }, 'Required for merging video + audio streams.', 'Install FFmpeg', null],
    [{ ffmpegInstalled: true, ffmpegVersion: '' }, 'Installed', null, 'Installed'],
    [
      {
        ffmpegInstalled: true,
        ffmpegVersion: 'ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers',
      },
      '5.1.6-0+deb12u1',
      null,
      'Installed',
    ],
    [{ ffmpegInstalled: false, installing: true }, 'Required for merging video + audio streams.', 'Installing…', null],
  ])('FFmpeg %o', (fields, line, button, badge) => {
    show(tools(fields));
    expect(text('ffmpeg-version')).toBe(line);
    expect(text('install-ffmpeg')).toBe(button);
    expect(text('ffmpeg-installed')).toBe(badge);
    expect(text('ffmpeg-system')).toBe(null);
    expect(text('ffmpeg-how')).toBe(null);
  });

  it("says that a system FFmpeg is the system's, and how to get one where nothing can be installed", () => {
    show(
      tools({
        ffmpegInstalled: true,
        ffmpegVersion: 'ffmpeg version 5.1.8-0+deb12u1',
        ffmpegSystem: true,
        ffmpegInstallable: false,
      }),
    );
    expect(text('ffmpeg-version')).toBe('5.1.8-0+deb12u1');
    expect(text('ffmpeg-system')).toBe("Provided by the system's ffmpeg package");
    expect(text('ffmpeg-installed')).toBe('Installed');
    stage.clear();

    show(tools({ ffmpegInstalled: false, ffmpegInstallable: false }));
    expect(text('install-ffmpeg')).toBe(null);
    expect(text('ffmpeg-unavailable')).toBe('Not Available');
    expect(text('ffmpeg-how')).toBe('Install the ffmpeg package of your distribution, e.g. sudo apt install ffmpeg');
    setLocale('ko');
    flushSync();
    expect(text('ffmpeg-how')).toContain('sudo apt install ffmpeg');
    expect(text('ffmpeg-how')).not.toContain('Install the');
  });

  it('the yt-dlp line follows the tool state and the ready flag at once', () => {
    show(tools({ ytdlpVersion: '2025.11.12' }));
    expect([text('ytdlp-version'), text('ytdlp-unavailable')]).toEqual(['2025.11.12', 'Not Available']);
    ytdlpReady.set(true);
    flushSync();
    expect([text('ytdlp-ready'), text('ytdlp-unavailable')]).toEqual(['Ready', null]);
  });

  it('"Install FFmpeg" runs the installation', () => {
    const status = tools();
    show(status);
    (stage.target.querySelector('[data-about="install-ffmpeg"]') as HTMLButtonElement).click();
    expect(status.installFfmpeg).toHaveBeenCalledTimes(1);
  });
});

describe('a build whose updates come with the system packages', () => {
  it('offers no update check and says where updates come from', async () => {
    bridge.respond('plugin:app|version', () => '2.6.1');
    bridge.respond('plugin:app|bundle_type', () => 'system');
    await updater.initialize(true);
    show(tools());
    expect(text('check-updates')).toBe(null);
    expect(text('updates-from-system')).toBe("Updates come with your system's packages.");
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:updater|check')).toEqual([]);
    updater.stopPeriodicCheck();
  });
});

describe('the footer', () => {
  it('opens the product page and the legal pages in the current locale', async () => {
    setLocale('zh-TW');
    stage.show(AboutFooter);
    flushSync();
    for (const which of ['product', 'terms', 'privacy'])
      (stage.target.querySelector(`[data-page="${which}"]`) as HTMLElement).click();
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args.path)).toEqual([
      PRODUCT_PAGE,
      `${PRODUCT_PAGE}/legal/terms?lang=zh-TW`,
      `${PRODUCT_PAGE}/legal/privacy?lang=zh-TW`,
    ]);
  });
});
