// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import type { MediaInfo } from '$lib/ipc';
import {
  consentFromEvent,
  consentNotice,
  consentRequests,
  enqueueConsent,
  type AskedPrompt,
} from '$lib/stores/consent';
import { setLocale } from '$lib/i18n/translate.svelte';
import ConsentDialog from './ConsentDialog.svelte';
import { Stage, settle as settleFor } from '$lib/testing/stage';
import { videoFormat } from '$lib/testing/media';

let bridge: MockBridge;
let stage: Stage;
let respondAnswer: boolean;

const find = <T extends Element = HTMLElement>(sel: string) => stage.find<T>(sel);
const settle = () => settleFor(5);
const click = (sel: string) => stage.click(sel);
// A prompt takes clicks on its buttons only a moment after it appeared.
const armed = async () => {
  const deadline = Date.now() + 5000;
  while (!find('[data-dialog="consent"][data-armed="true"]')) {
    if (Date.now() > deadline) throw new Error('the prompt never took clicks');
    await new Promise((r) => setTimeout(r, 10));
    flushSync();
  }
};
const answerWith = async (sel: string) => {
  await armed();
  click(sel);
};
const fill = (sel: string, value: string) => stage.type(sel, value);
const answers = () =>
  bridge.calls
    .filter((c) => c.cmd === 'plugin:mivo|respond_event')
    .map((c) => [c.args.id, JSON.parse(String(c.args.payloadJson))]);
const focuses = () => bridge.calls.filter((c) => c.cmd === 'plugin:mivo|focus_window').length;
// Each case gives only the payload keys it is about.
const request = (id: string, name: string, payload: Record<string, unknown>) =>
  enqueueConsent(consentFromEvent({ id, name, payload } as unknown as AskedPrompt));

beforeEach(() => {
  bridge = installMockBridge();
  respondAnswer = true;
  bridge.respond('plugin:mivo|respond_event', () => respondAnswer);
  bridge.respond('plugin:mivo|focus_window', () => null);
  consentRequests.set([]);
  consentNotice.set('');
  stage = new Stage();
  stage.show(ConsentDialog);
});

afterEach(() => {
  stage.remove();
  removeMockBridge();
});

describe('ConsentDialog', () => {
  it("writes when an existing file was made in the interface language, not the web view's", async () => {
    const made = new Date(2026, 1, 3, 14, 7, 9);
    try {
      setLocale('de');
      request('f1', 'file_exists', { filename: 'clip.mp4', file_size: 2048, file_created: made.toISOString() });
      await settle();
      const box = find('[data-box="file"]')!.textContent!;
      expect(box).toContain(made.toLocaleString('de'));
      expect(box).not.toContain(made.toLocaleString());
      setLocale('ko');
      flushSync();
      expect(find('[data-box="file"]')!.textContent).toContain(made.toLocaleString('ko'));
    } finally {
      setLocale('en');
    }
  });

  it('shows browser requests one at a time, each with a fresh form and the window brought forward', async () => {
    request('r1', 'browser_download_confirm', {
      filename: 'one.mp4',
      download_dir: '/dl/1',
      handler: 'm3u8',
      domain: 'video.example',
      tab_title: 'First',
    });
    request('r2', 'browser_download_confirm', { filename: 'two.mp4', download_dir: '/dl/2', handler: 'm3u8' });
    flushSync();
    await settle();
    expect(focuses()).toBe(1);
    expect(find('h2')!.textContent).toBe('First');
    expect(find('[data-badge="handler"]')!.textContent).toBe('M3U8');
    fill('[data-field="filename"]', 'renamed.mp4');
    await answerWith('[data-action="accept"]');
    await settle();
    expect(focuses()).toBe(2);
    expect(find<HTMLInputElement>('[data-field="filename"]')!.value).toBe('two.mp4');
    expect(find<HTMLInputElement>('[data-field="folder"]')!.value).toBe('/dl/2');
    expect(find('[data-field="trust"]')).toBeNull();
    await answerWith('[data-action="accept"]');
    await settle();
    expect(answers()).toEqual([
      ['r1', { accepted: true, filename: 'renamed.mp4', download_dir: '/dl/1', trust_site: false }],
      ['r2', { accepted: true, filename: 'two.mp4', download_dir: '/dl/2', trust_site: false }],
    ]);
    expect(get(consentRequests)).toEqual([]);
  });

  it('sends audio_only false and no formats for a yt-dlp request answered before resolving', async () => {
    request('y', 'browser_download_confirm', {
      filename: 'a',
      download_dir: '/d',
      handler: 'yt-dlp',
      tab_url: 'http://127.0.0.1/p',
    });
    flushSync();
    await answerWith('[data-action="accept"]');
    await settle();
    expect(answers()).toEqual([
      ['y', { accepted: true, filename: 'a', download_dir: '/d', trust_site: false, audio_only: false }],
    ]);
  });

  it.each([
    ['file_exists', { filename: 'a.mp4', file_size: 1_572_864 }, '[data-action="reject"]', false, 'Skip'],
    ['file_exists', { filename: 'a.mp4', file_size: 'x' }, '[data-action="accept"]', true, 'Overwrite'],
    [
      'ffmpeg_install',
      { title: 'Install FFmpeg?', message: 'Needed to merge' },
      '[data-action="accept"]',
      true,
      'Install',
    ],
    ['something_new', { message: 'Go on?' }, '[data-action="accept"]', true, 'OK'],
  ])('answers %s with accepted only', async (name, payload, button, accepted, label) => {
    request('q', name, payload);
    flushSync();
    expect(find(button)!.textContent!.trim()).toBe(label);
    if (name === 'something_new') expect(find('h2')!.textContent).toBe('something_new');
    if (name === 'file_exists')
      expect(find('[data-box="file"]')!.textContent).toContain(
        (payload as { file_size?: unknown }).file_size === 'x' ? '0 B' : '1.50 MB',
      );
    await answerWith(button);
    await settle();
    expect(answers()).toEqual([['q', { accepted }]]);
  });

  it('answers the album folder form with the chosen name', async () => {
    request('al', 'album_folder_confirm', { default_folder: 'Series A' });
    flushSync();
    await settle();
    expect(focuses()).toBe(1);
    expect(find<HTMLInputElement>('[data-field="folder-name"]')!.value).toBe('Series A');
    fill('[data-field="folder-name"]', 'Series B');
    await answerWith('[data-action="accept"]');
    await settle();
    expect(answers()).toEqual([['al', { accepted: true, folder_name: 'Series B' }]]);
  });

  it('tells the user when the back end had given up on the request', async () => {
    respondAnswer = false;
    request('late', 'browser_download_confirm', { filename: 'a', download_dir: '/d', handler: 'm3u8' });
    flushSync();
    await answerWith('[data-action="accept"]');
    await settle();
    expect(get(consentRequests)).toEqual([]);
    expect(get(consentNotice)).toBe('This request has expired. Start the download again from your browser.');
  });

  it('starts the "Always allow" box unticked on every prompt', async () => {
    const site = (id: string) => ({ filename: id, download_dir: '/d', handler: 'm3u8', domain: 'video.example' });
    request('t1', 'browser_download_confirm', site('t1'));
    request('t2', 'browser_download_confirm', site('t2'));
    request('t3', 'browser_download_confirm', site('t3'));
    flushSync();
    bridge.respond('plugin:mivo|get_settings', () => ({}));
    expect(find('[data-field="trust"]')!.parentElement!.textContent).toContain(
      'Always allow downloads from video.example',
    );
    for (const id of ['t1', 't2']) {
      expect(find<HTMLInputElement>('[data-field="trust"]')!.checked).toBe(false);
      click('[data-field="trust"]');
      await answerWith(id === 't1' ? '[data-action="accept"]' : '[data-action="reject"]');
      await settle();
    }
    expect(find<HTMLInputElement>('[data-field="trust"]')!.checked).toBe(false);
    await answerWith('[data-action="accept"]');
    await settle();
    expect(answers().map(([id, a]) => [id, a.trust_site])).toEqual([
      ['t1', true],
      ['t2', undefined],
      ['t3', false],
    ]);
  });

  it('ignores clicks on a prompt that has just appeared, so a double click answers only the first', async () => {
    request('f1', 'file_exists', { filename: 'a.mp4', file_size: 1 });
    request('f2', 'file_exists', { filename: 'b.mp4', file_size: 2 });
    flushSync();
    click('[data-action="accept"]');
    await settle();
    expect(answers()).toEqual([]);
    await armed();
    // Both clicks of a double click land on the same spot: the second meets the next prompt.
    click('[data-action="accept"]');
    click('[data-action="accept"]');
    await settle();
    expect(answers()).toEqual([['f1', { accepted: true }]]);
    expect(find('[data-box="file"]')!.textContent).toContain('b.mp4');
    await answerWith('[data-action="reject"]');
    await settle();
    expect(answers()).toEqual([
      ['f1', { accepted: true }],
      ['f2', { accepted: false }],
    ]);
  });

  it('drops a page resolution that is still running when its prompt is answered', async () => {
    const pages: Record<string, MediaInfo> = {
      'http://127.0.0.1/a': {
        title: 'Page A',
        choices: {
          video: [videoFormat('a-video', { vcodec: 'avc1' })],
          audio: [],
          default: { video: videoFormat('a-video') },
        },
        subtitles: [],
      },
      'http://127.0.0.1/b': {
        title: 'Page B',
        choices: {
          video: [videoFormat('b-video', { vcodec: 'avc1' })],
          audio: [],
          default: { video: videoFormat('b-video') },
        },
        subtitles: [],
      },
    };
    const pending: (() => void)[] = [];
    bridge.respond(
      'plugin:mivo|resolve_url',
      ({ url }) => new Promise((resolve) => pending.push(() => resolve(pages[String(url)]))),
    );
    request('pa', 'browser_download_confirm', {
      filename: 'a',
      download_dir: '/d',
      handler: 'yt-dlp',
      tab_url: 'http://127.0.0.1/a',
    });
    request('pb', 'browser_download_confirm', {
      filename: 'b',
      download_dir: '/d',
      handler: 'yt-dlp',
      tab_url: 'http://127.0.0.1/b',
    });
    flushSync();
    click('[data-toggle="advanced"]');
    await answerWith('[data-action="reject"]');
    await settle();
    pending[0]();
    await settle();
    expect(find('[data-dialog="consent"]')!.textContent).not.toContain('Page A');
    click('[data-toggle="advanced"]');
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:mivo|resolve_url').map((c) => c.args.url)).toEqual([
      'http://127.0.0.1/a',
      'http://127.0.0.1/b',
    ]);
    pending[1]();
    await settle();
    expect(find('[data-dialog="consent"]')!.textContent).toContain('Page B');
    await answerWith('[data-action="accept"]');
    await settle();
    expect(answers()[1]).toEqual([
      'pb',
      {
        accepted: true,
        filename: 'b',
        download_dir: '/d',
        trust_site: false,
        audio_only: false,
        video_format_id: 'b-video',
        subtitle_langs: [],
      },
    ]);
  });
});

describe('ConsentDialog keys', () => {
  const escape = () => {
    find('[role="dialog"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    flushSync();
  };

  it.each([
    ['a browser download', 'browser_download_confirm', { filename: 'a.mp4', download_dir: '/d', handler: 'm3u8' }],
    ['a series folder', 'album_folder_confirm', { folder_name: 'Show' }],
    ['an existing file', 'file_exists', { filename: 'clip.mp4', file_size: 1 }],
    ['an installation', 'ffmpeg_install', {}],
  ])('Escape answers %s as its Cancel does', async (_case, name, payload) => {
    request('by-button', name, payload);
    flushSync();
    await answerWith('[data-action="reject"]');
    await settle();
    request('by-escape', name, payload);
    flushSync();
    await armed();
    escape();
    await settle();
    const [byButton, byEscape] = answers();
    expect(byButton[0]).toBe('by-button');
    expect(byEscape).toEqual(['by-escape', byButton[1]]);
    expect(get(consentRequests)).toEqual([]);
  });

  it('Escape in the first moment of a prompt does not answer it, as a click does not', async () => {
    request('early', 'browser_download_confirm', { filename: 'a.mp4', download_dir: '/d', handler: 'm3u8' });
    flushSync();
    escape();
    await settle();
    expect(answers()).toEqual([]);
    expect(get(consentRequests).map((r) => r.id)).toEqual(['early']);
  });

  it('shows the home folder as "~", keeps the end of the folder in view, and answers with the full path', async () => {
    bridge.respond('plugin:path|resolve_directory', ({ directory }) => (directory === 'Home' ? '/home/ana' : null));
    // The home folder is asked for when the prompt is first drawn.
    stage.clear();
    stage.show(ConsentDialog);
    request('h', 'browser_download_confirm', {
      filename: 'a.mp4',
      download_dir: '/home/ana/Downloads',
      handler: 'm3u8',
    });
    flushSync();
    await settle();
    expect(find<HTMLInputElement>('[data-field="folder"]')!.value).toBe('~/Downloads');
    fill('[data-field="folder"]', '~/Videos/Series');
    await answerWith('[data-action="accept"]');
    await settle();
    expect(answers()).toEqual([
      ['h', { accepted: true, filename: 'a.mp4', download_dir: '/home/ana/Videos/Series', trust_site: false }],
    ]);
  });
});
