// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import type { MediaInfo } from '$lib/ipc';
import { settings, DEFAULT_SETTINGS } from '$lib/stores/settings';
import { ytdlpPreparing } from '$lib/stores/flags';
import AddTaskDialog from './AddTaskDialog.svelte';
import { Stage, settle as settleFor } from '$lib/testing/stage';
import { audioFormat, subtitleTrack, videoFormat } from '$lib/testing/media';

const media: MediaInfo = {
  title: 'Local clip',
  choices: {
    video: [videoFormat('v1', { vcodec: 'avc1.4d401e', resolution: '640x360', filesize: 2_000_000 })],
    audio: [audioFormat('a1', { acodec: 'mp4a.40.2', abr: 128 })],
    default: { video: videoFormat('v1'), audio: audioFormat('a1') },
  },
  subtitles: [subtitleTrack('en', { lang_name: 'English' })],
};

let bridge: MockBridge;
let stage: Stage;
const props = $state({ open: true });

const find = <T extends Element = HTMLElement>(sel: string) => stage.find<T>(sel);
const settle = () => settleFor(5);
const adds = () => bridge.calls.filter((c) => c.cmd === 'plugin:mivo|add_url_task').map((c) => c.args);
const resolves = () => bridge.calls.filter((c) => c.cmd === 'plugin:mivo|resolve_url').map((c) => c.args.url);

const type = (value: string) => stage.type('[data-field="url"]', value);

function press(key: string) {
  find<HTMLInputElement>('[data-field="url"]')!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  flushSync();
}

const click = (sel: string) => stage.click(sel);

beforeEach(() => {
  bridge = installMockBridge();
  bridge.respond('plugin:mivo|add_url_task', () => 'task-1');
  bridge.respond('plugin:mivo|resolve_url', () => media);
  settings.set({ ...DEFAULT_SETTINGS, defaultSubtitleLangs: ['en'] });
  stage = new Stage();
  props.open = true;
  stage.show(AddTaskDialog, props);
});

afterEach(() => {
  ytdlpPreparing.set(false);
  stage.remove();
  removeMockBridge();
});

describe('AddTaskDialog', () => {
  it('keeps Download off and Enter idle for a URL of blanks', async () => {
    type('   ');
    expect(find<HTMLButtonElement>('[data-action="submit"]')!.disabled).toBe(true);
    press('Enter');
    await settle();
    expect(adds()).toEqual([]);
  });

  it.each([
    ['Video + Audio sends no meta', false, undefined],
    ['Audio only sends only that', true, '{"audio_only":true}'],
  ])('%s', async (_name, audioOnly, metaJson) => {
    type('  http://127.0.0.1:8000/stream.m3u8 ');
    if (audioOnly) click('[data-mode="audio"]');
    press('Enter');
    await settle();
    expect(adds()).toEqual([{ url: 'http://127.0.0.1:8000/stream.m3u8', ...(metaJson ? { metaJson } : {}) }]);
    expect(props.open).toBe(false);
  });

  it('shows a refused submission and keeps what the user entered', async () => {
    bridge.respond('plugin:mivo|add_url_task', () => {
      throw 'core not initialized';
    });
    type('http://127.0.0.1:8000/s.m3u8');
    click('[data-action="submit"]');
    await settle();
    expect(find('[data-submit-error] [data-error-cause]')!.textContent).toBe(
      'Something went wrong. The full text tells more.',
    );
    expect(find('[data-submit-error] [data-error-message]')!.textContent).toBe('core not initialized');
    expect(props.open).toBe(true);
    expect(find<HTMLInputElement>('[data-field="url"]')!.value).toBe('http://127.0.0.1:8000/s.m3u8');
  });

  it('resolves once for the panels, pre-selects the defaults and sends them', async () => {
    type('http://127.0.0.1:8000/page.html');
    click('[data-toggle="advanced"]');
    await settle();
    expect(resolves()).toEqual(['http://127.0.0.1:8000/page.html']);
    expect(find('[data-list="video"] [aria-selected="true"]')!.getAttribute('data-format-id')).toBe('v1');
    // Closing and reopening the same URL uses the held description.
    click('[data-toggle="advanced"]');
    click('[data-toggle="advanced"]');
    await settle();
    expect(resolves().length).toBe(1);
    // Enter does not submit while a panel is open.
    press('Enter');
    await settle();
    expect(adds()).toEqual([]);
    click('[data-action="submit"]');
    await settle();
    expect(adds()).toEqual([
      {
        url: 'http://127.0.0.1:8000/page.html',
        metaJson: '{"video_format_id":"v1","audio_format_id":"a1","subtitle_langs":["en"]}',
      },
    ]);
  });

  it('drops the description when the URL is edited, and resolves the new one when asked', async () => {
    type('http://127.0.0.1:8000/a.html');
    click('[data-toggle="advanced"]');
    await settle();
    type('http://127.0.0.1:8000/b.html');
    await settle();
    expect(find('[data-list="video"]')).toBeNull();
    click('[data-action="analyze"]');
    await settle();
    expect(resolves()).toEqual(['http://127.0.0.1:8000/a.html', 'http://127.0.0.1:8000/b.html']);
  });

  it('shows a failed resolution, its text read for no kind, with the full text once though both panels show it', async () => {
    bridge.respond('plugin:mivo|resolve_url', () => {
      throw 'execution error (code 1): stderr: ERROR: Unsupported URL: http://127.0.0.1:8000/a.html';
    });
    type('http://127.0.0.1:8000/a.html');
    click('[data-toggle="subtitles"]');
    await settle();
    expect(find('[data-selector="subtitles"] [data-error-cause]')!.textContent).toBe(
      'Something went wrong. The full text tells more.',
    );
    expect(find('[data-selector="subtitles"] [data-error-message]')!.textContent).toBe(
      'execution error (code 1): stderr: ERROR: Unsupported URL: http://127.0.0.1:8000/a.html',
    );
    click('[data-toggle="advanced"]');
    await settle();
    expect(stage.target.querySelectorAll('[data-error-cause="error.generic"]')).toHaveLength(2);
    expect(stage.target.querySelectorAll('[data-error-message]')).toHaveLength(1);
    expect(find('[data-selector="formats"] [data-error-message]')).not.toBeNull();
  });

  it('says the cause of a failed resolution and of a refused submission by the kind their reports give', async () => {
    const report = (domain: string, kind: string, message: string) => ({
      domain,
      kind,
      code: -1,
      message,
      retryable: false,
      requires_user_action: false,
      transient: false,
    });
    bridge.respond('plugin:mivo|resolve_url', () => {
      throw report('Manifest', 'NoMedia', 'ERROR: Unsupported URL: http://127.0.0.1:8000/a.html');
    });
    bridge.respond('plugin:mivo|add_url_task', () => {
      throw report('Network', 'CannotConnect', 'probe: Connection refused');
    });
    type('http://127.0.0.1:8000/a.html');
    click('[data-toggle="advanced"]');
    await settle();
    expect(find('[data-selector="formats"] [data-error-cause]')!.getAttribute('data-error-cause')).toBe(
      'error.noVideo',
    );
    expect(find('[data-selector="formats"] [data-error-message]')!.textContent).toBe(
      'ERROR: Unsupported URL: http://127.0.0.1:8000/a.html',
    );
    click('[data-action="submit"]');
    await settle();
    expect(find('[data-submit-error] [data-error-cause]')!.getAttribute('data-error-cause')).toBe(
      'error.cannotConnect',
    );
    expect(find('[data-submit-error] [data-error-message]')!.textContent).toBe('probe: Connection refused');
  });

  it.each(['notaurl', 'example.com/video', 'ftp://example.com/a.mp4'])(
    'refuses %s as no web address, without a task or an analysis',
    async (text) => {
      type(text);
      click('[data-action="submit"]');
      await settle();
      expect(find('[data-submit-error][data-refused]')!.textContent!.trim()).toBe(
        'This is not a web address. Enter one that starts with http:// or https://.',
      );
      click('[data-toggle="advanced"]');
      await settle();
      expect(adds()).toEqual([]);
      expect(resolves()).toEqual([]);
      expect(props.open).toBe(true);
      // Typing on takes the refusal away.
      type('https://example.com/video');
      await settle();
      expect(find('[data-refused]')).toBeNull();
    },
  );

  it('waits while yt-dlp is prepared at start, and shows a failure then with a retry', async () => {
    ytdlpPreparing.set(true);
    type('http://127.0.0.1:8000/a.html');
    click('[data-toggle="advanced"]');
    await settle();
    expect(resolves()).toEqual([]);
    expect(find('[data-selector="formats"]')!.textContent).toContain('Analyzing formats...');

    let ready = false;
    bridge.respond('plugin:mivo|resolve_url', () => {
      if (ready) return media;
      throw "execution error (code 3): stderr: yt-dlp is not installed: No module named 'yt_dlp'\n";
    });
    ytdlpPreparing.set(false);
    await settle();
    expect(resolves()).toEqual(['http://127.0.0.1:8000/a.html']);
    expect(find('[data-selector="formats"] [data-error-cause]')!.textContent).toBe(
      'Something went wrong. The full text tells more.',
    );
    expect(find('[data-selector="formats"] [data-error-message]')!.textContent).toBe(
      "execution error (code 3): stderr: yt-dlp is not installed: No module named 'yt_dlp'",
    );

    ready = true;
    click('[data-selector="formats"] [data-action="retry-resolve"]');
    await settle();
    expect(resolves()).toHaveLength(2);
    expect(find('[data-list="video"] [data-format-id="v1"]')).not.toBeNull();
  });

  describe('an answer that arrives after the dialog was closed', () => {
    // Each call's answer, held until the test settles it.
    function held(cmd: string) {
      const calls: ((ok: boolean, value: unknown) => void)[] = [];
      bridge.respond(
        cmd,
        () => new Promise((resolve, reject) => calls.push((ok, value) => (ok ? resolve(value) : reject(value)))),
      );
      return calls;
    }
    const cancel = () => click('footer .btn-secondary');
    const reopen = () => {
      props.open = true;
      flushSync();
    };

    it('a failed add leaves no error in the next opening', async () => {
      const add = held('plugin:mivo|add_url_task');
      type('http://127.0.0.1:8000/a.m3u8');
      click('[data-action="submit"]');
      cancel();
      reopen();
      add[0](false, 'core not initialized');
      await settle();
      expect(find('[data-submit-error]')).toBeNull();
      expect(find<HTMLButtonElement>('[data-action="submit"]')!.disabled).toBe(true);
    });

    it('a successful add does not close the next opening or drop what is typed there', async () => {
      const add = held('plugin:mivo|add_url_task');
      type('http://127.0.0.1:8000/a.m3u8');
      click('[data-action="submit"]');
      cancel();
      reopen();
      type('http://127.0.0.1:8000/b.m3u8');
      add[0](true, 'task-1');
      await settle();
      expect(props.open).toBe(true);
      expect(find<HTMLInputElement>('[data-field="url"]')!.value).toBe('http://127.0.0.1:8000/b.m3u8');
      expect(find<HTMLButtonElement>('[data-action="submit"]')!.disabled).toBe(false);
    });

    it('a resolution started before the close shows nothing in the next opening', async () => {
      const resolution = held('plugin:mivo|resolve_url');
      type('http://127.0.0.1:8000/page.html');
      click('[data-toggle="advanced"]');
      cancel();
      reopen();
      type('http://127.0.0.1:8000/page.html');
      click('[data-toggle="advanced"]');
      // The analysis waits a tick for the start-up's yt-dlp steps before it asks.
      await settle();
      expect(resolution.length).toBe(2);
      resolution[0](false, 'Python bridge not initialized — call init_python first');
      await settle();
      expect(find('[data-resolve-error]')).toBeNull();
      expect(find('[data-selector="formats"]')!.textContent).toContain('Analyzing formats...');
      resolution[1](true, media);
      await settle();
      expect(find('[data-list="video"] [aria-selected="true"]')!.getAttribute('data-format-id')).toBe('v1');
    });
  });
});
