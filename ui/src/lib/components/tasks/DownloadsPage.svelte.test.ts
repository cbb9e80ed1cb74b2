// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import { coreInitialized } from '$lib/stores/flags';
import { tasks, type UiTask } from '$lib/stores/tasks';
import { TONE_TEXT } from '$lib/theme/tones';
import { ICON_PATHS } from '$lib/layout/icons';
import { setLocale } from '$lib/i18n/translate.svelte';
import { de } from '$lib/i18n/tables/de';
import { en } from '$lib/i18n/tables/en';
import { ja } from '$lib/i18n/tables/ja';
import DownloadsPage from './DownloadsPage.svelte';
import { Stage, settle as settleFor } from '$lib/testing/stage';

vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

let bridge: MockBridge;
let stage: Stage;
const find = <T extends Element>(sel: string, root?: ParentNode) => stage.find<T>(sel, root);
const all = (sel: string) => stage.all(sel);
const settle = () => settleFor(5);
const until = async (check: () => boolean) => {
  const deadline = Date.now() + 5000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
    flushSync();
  }
};
const click = (sel: string, root?: ParentNode) => stage.click(sel, root);

function seed(list: Partial<UiTask>[]) {
  tasks.set(
    new Map(
      list.map((t, i) => [
        t.id!,
        {
          kind: 'm3u8',
          status: 'running',
          progress: 0.5,
          speed: 100,
          eta: 0,
          size: 1000,
          downloaded: 500,
          createdAt: i,
          name: t.id,
          ...t,
        } as UiTask,
      ]),
    ),
  );
}

beforeEach(() => {
  bridge = installMockBridge();
  bridge.respond('plugin:mivo|thumbnail', () => ({ path: '/cache/t.jpg' }));
  stage = new Stage();
});

afterEach(() => {
  stage.remove();
  removeMockBridge();
  tasks.clear();
  coreInitialized.set(false);
});

function open() {
  stage.show(DownloadsPage);
}

describe('DownloadsPage', () => {
  it('waits for the core with the Download button off, and the bulk buttons off while there is no task', async () => {
    open();
    expect(find('[data-state="initializing"]')!.textContent).toContain('Initializing...');
    expect(find('[data-state="empty"]')).toBeNull();
    expect(find<HTMLButtonElement>('[data-action="add"]')!.disabled).toBe(true);
    const bulk = () =>
      ['pause-all', 'resume-all', 'clear'].map((a) => find<HTMLButtonElement>(`[data-action="${a}"]`)!);
    expect(bulk().map((b) => b.disabled)).toEqual([true, true, true]);
    click('[data-action="pause-all"]');
    await settle();
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('plugin:mivo|pause_all');
    expect(find('[data-dialog="clear"]')).toBeNull();
    // One task, even before the core is ready, gives them something to act on.
    seed([{ id: 'run', status: 'running' }]);
    await until(() => !bulk()[0].disabled);
    expect(bulk().map((b) => b.disabled)).toEqual([false, false, false]);
    click('[data-action="pause-all"]');
    await settle();
    expect(bridge.calls.map((c) => c.cmd)).toContain('plugin:mivo|pause_all');
  });

  it('lists tasks by what needs attention, with the footer counts and total speed', () => {
    coreInitialized.set(true);
    seed([
      { id: 'done', status: 'completed', speed: 0 },
      { id: 'run1', speed: 1024 },
      { id: 'wait', status: 'pending', speed: 1024 },
      { id: 'run2', speed: 1024 },
      { id: 'stopped', status: 'paused', speed: 0 },
    ]);
    open();
    expect(all('[data-task]').map((e) => e.getAttribute('data-task'))).toEqual([
      'run2',
      'run1',
      'wait',
      'stopped',
      'done',
    ]);
    expect(find('[data-count="active"]')!.textContent).toBe('3 Active');
    expect(find('[data-count="queued"]')!.textContent).toBe('1 Queued');
    expect(find('[data-total-speed]')!.textContent).toBe('Total Speed: 3.00 KB/s');
  });

  it('shows the empty state once the core is ready', () => {
    coreInitialized.set(true);
    open();
    expect(find('[data-state="empty"]')!.textContent).toContain('No downloads yet');
    expect(find('[data-footer]')).toBeNull();
    expect(find<HTMLButtonElement>('[data-action="clear"]')!.disabled).toBe(true);
  });

  it('clears completed tasks, and incomplete ones with their files, removing only what the back end removed', async () => {
    coreInitialized.set(true);
    seed([
      { id: 'run', status: 'running' },
      { id: 'done1', status: 'completed' },
      { id: 'done2', status: 'completed' },
      { id: 'failed', status: 'failed' },
      { id: 'paused', status: 'paused' },
    ]);
    bridge.respond('plugin:mivo|remove_task', ({ taskId }) => {
      if (taskId === 'done2') throw 'database is locked';
      return true;
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    open();
    click('[data-action="clear"]');
    const dialog = find('[data-dialog="clear"]')!;
    expect(dialog.textContent).toContain('This will remove 2 completed tasks from the list.');
    expect(dialog.textContent).toContain('Also remove 2 incomplete tasks and their files');
    click('[data-field="incomplete"]', dialog);
    click('[data-action="confirm-clear"]', dialog);
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:mivo|remove_task').map((c) => c.args)).toEqual([
      { taskId: 'done1', removeFiles: false },
      { taskId: 'done2', removeFiles: false },
      { taskId: 'failed', removeFiles: true },
      { taskId: 'paused', removeFiles: true },
    ]);
    expect([...get(tasks).keys()].sort()).toEqual(['done2', 'run']);
    expect(find('[data-dialog="clear"]')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('removeTask failed:', 'done2', 'database is locked');
  });

  it('offers no incomplete box without failed or paused tasks', () => {
    coreInitialized.set(true);
    seed([{ id: 'run' }]);
    open();
    click('[data-action="clear"]');
    expect(find('[data-dialog="clear"]')!.textContent).toContain('This will remove 0 completed tasks');
    expect(find('[data-field="incomplete"]')).toBeNull();
  });
});

describe('TaskCard', () => {
  it('keeps its remove window and card when the back end refuses, and goes when it removes', async () => {
    coreInitialized.set(true);
    seed([{ id: 'a', status: 'completed', filePath: '/dl/a.mp4' }]);
    let refuse = true;
    bridge.respond('plugin:mivo|remove_task', () => {
      if (refuse) throw 'task busy';
      return true;
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    open();
    click('[data-action="remove"]');
    click('[data-field="delete-files"]');
    click('[data-action="confirm-remove"]');
    await settle();
    expect(find('[data-dialog="remove"]')).not.toBeNull();
    expect(get(tasks).has('a')).toBe(true);
    refuse = false;
    click('[data-action="confirm-remove"]');
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:mivo|remove_task').map((c) => c.args)).toEqual([
      { taskId: 'a', removeFiles: true },
      { taskId: 'a', removeFiles: true },
    ]);
    expect(get(tasks).has('a')).toBe(false);
  });

  it('tags a finished file at once and tells the back end, keeping the colour when that fails', async () => {
    coreInitialized.set(true);
    seed([{ id: 'a', status: 'completed', filePath: '/dl/a.mp4' }]);
    bridge.respond('plugin:mivo|set_file_tag', () => {
      throw 'not supported';
    });
    open();
    click('[data-action="tag"]');
    click('[data-swatch="4"]');
    await settle();
    expect(get(tasks).get('a')!.fileTagColor).toBe(4);
    // Reading the store hands its readers the change now instead of at the next frame.
    flushSync();
    expect(find('[data-picker="tag"]')).toBeNull();
    expect(find('[data-action="tag"]')!.getAttribute('data-tag')).toBe('4');
    expect(bridge.calls.find((c) => c.cmd === 'plugin:mivo|set_file_tag')!.args).toEqual({
      path: '/dl/a.mp4',
      color: 4,
    });
  });

  it('shows a remote thumbnail from the thumbnail cache and a local one directly', async () => {
    coreInitialized.set(true);
    seed([
      { id: 'remote', thumbnail: 'https://img.example/t.jpg' },
      { id: 'local', thumbnail: '/home/u/.local/share/app.corvalent.mivo/thumbs/x.jpg', createdAt: 9 },
    ]);
    open();
    await settle();
    const src = (id: string) => find<HTMLImageElement>(`[data-task="${id}"] [data-thumb]`)!.getAttribute('src');
    expect(src('remote')).toBe('asset://localhost/%2Fcache%2Ft.jpg');
    expect(src('local')).toBe(
      'asset://localhost/' + encodeURIComponent('/home/u/.local/share/app.corvalent.mivo/thumbs/x.jpg'),
    );
    expect(bridge.calls.find((c) => c.cmd === 'plugin:mivo|thumbnail')!.args).toEqual({
      input: { mode: 'path', url: 'https://img.example/t.jpg' },
    });
  });

  it('badges a single file that is no video by what it is, and a video by its kind with the play symbol', () => {
    coreInitialized.set(true);
    seed([
      { id: 'zip', kind: 'ytdlp', status: 'completed', name: 'pack.zip', filePath: '/d/pack.zip' },
      { id: 'song', kind: 'direct', status: 'paused', name: 'Song', url: 'http://h/a/song.mp3' },
      { id: 'clip', kind: 'direct', status: 'completed', name: 'clip', filePath: '/d/clip.mp4' },
    ]);
    open();
    const badge = (id: string) => find(`[data-task="${id}"] [data-title] + span`)!.textContent!.trim();
    const symbol = (id: string) =>
      [...stage.target.querySelectorAll(`[data-task="${id}"] [data-thumb-placeholder] path`)].map((p) =>
        p.getAttribute('d'),
      );
    expect([badge('zip'), badge('song'), badge('clip')]).toEqual(['ZIP', 'MP3', 'DIRECT']);
    expect(symbol('zip')).toEqual(ICON_PATHS.file);
    expect(symbol('song')).toEqual(ICON_PATHS.speaker);
    expect(symbol('clip')).toEqual(ICON_PATHS.play);
  });

  it('draws the state line in the status colours', () => {
    coreInitialized.set(true);
    seed([
      { id: 'failed', status: 'failed' },
      {
        id: 'skipped',
        status: 'failed',
        error: {
          domain: 'Scheduler',
          kind: 'Skipped',
          code: 90002,
          message: '',
          retryable: false,
          requires_user_action: false,
          transient: false,
        },
      },
      { id: 'done', status: 'completed', warning: 'warning.ts_no_ffmpeg' },
    ]);
    open();
    const toned = (id: string, tone: string) =>
      [...stage.target.querySelectorAll(`[data-task="${id}"] [data-state] span`)].some((e) =>
        e.className.includes(tone),
      );
    expect(toned('failed', TONE_TEXT.danger)).toBe(true);
    expect(toned('skipped', TONE_TEXT.warning)).toBe(true);
    expect(toned('done', TONE_TEXT.success) && toned('done', TONE_TEXT.warning)).toBe(true);
  });

  it("shows a stream's gaps as a completion warning in the reader's language", () => {
    coreInitialized.set(true);
    seed([{ id: 'gaps', status: 'completed', warning: 'warning.stream_gaps' }]);
    open();
    const warning = () => find<HTMLElement>('[data-task="gaps"] [data-warning]')!;
    try {
      for (const [locale, table] of [
        ['en', en],
        ['de', de],
        ['ja', ja],
      ] as const) {
        setLocale(locale);
        flushSync();
        expect(warning().title).toBe(table['warning.stream_gaps']);
        expect(warning().title).not.toBe('warning.stream_gaps');
      }
    } finally {
      setLocale('en');
    }
  });

  it('toggles the advertisement cut unless the decision is locked', async () => {
    coreInitialized.set(true);
    seed([
      { id: 'open', adGroupsDetected: 2, adCut: false, adLocked: false },
      { id: 'locked', adGroupsDetected: 1, adCut: true, adLocked: true, createdAt: 9 },
    ]);
    bridge.respond('plugin:mivo|set_task_ad_cut', () => null);
    open();
    const marker = (id: string) => find<HTMLButtonElement>(`[data-task="${id}"] [data-action="ad"]`)!;
    expect(marker('open').title).toBe('Detected 2 possible ad section(s)');
    expect(marker('locked').disabled).toBe(true);
    expect(marker('locked').className).toContain('line-through');
    marker('open').click();
    marker('locked').click();
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:mivo|set_task_ad_cut').map((c) => c.args)).toEqual([
      { taskId: 'open', cut: true },
    ]);
  });
});

describe('a card window', () => {
  const newcomers = (count: number) =>
    tasks.update((map) => {
      const next = new Map(map);
      for (let i = 0; i < count; i++)
        next.set(`new${i}`, {
          id: `new${i}`,
          name: `new${i}`,
          kind: 'm3u8',
          status: 'running',
          progress: 0.1,
          speed: 1,
          eta: 0,
          size: 10,
          downloaded: 1,
          createdAt: 100 + i,
        } as UiTask);
      return next;
    });

  it.each([
    ['remove', { status: 'completed', filePath: '/dl/a.mp4' }, '[data-action="remove"]'],
    [
      'error',
      {
        status: 'failed',
        error: {
          domain: 'net',
          kind: 'Http',
          code: 404,
          message: 'HTTP 404',
          retryable: false,
          requires_user_action: false,
          transient: false,
        },
      },
      '[data-action="error-details"]',
    ],
    ['thumbnail', { status: 'completed', thumbnail: '/cache/a.jpg' }, '[data-thumb-box] button'],
    ['preview', { status: 'running', previewUrl: 'http://127.0.0.1:9/playlist.m3u8' }, '[data-action="preview"]'],
  ] as [string, Partial<UiTask>, string][])(
    '%s stays open when 40 new downloads push its card out of the drawn range',
    async (kind, fields, opener) => {
      coreInitialized.set(true);
      seed([{ id: 'a', ...fields }]);
      open();
      await settle();
      click(`[data-task="a"] ${opener}`);
      expect(find(`[data-dialog="${kind}"]`)).not.toBeNull();
      newcomers(40);
      // The list follows the store at the progress pace.
      await until(() => all('[data-task]').length > 1);
      expect(find('[data-task="a"]')).toBeNull();
      expect(find(`[data-dialog="${kind}"]`)).not.toBeNull();
    },
  );

  it('removes the task from a remove window whose card is out of the drawn range', async () => {
    coreInitialized.set(true);
    seed([{ id: 'a', status: 'completed', filePath: '/dl/a.mp4' }]);
    bridge.respond('plugin:mivo|remove_task', () => true);
    open();
    click('[data-task="a"] [data-action="remove"]');
    newcomers(40);
    await until(() => all('[data-task]').length > 1);
    expect(find('[data-task="a"]')).toBeNull();
    click('[data-dialog="remove"] [data-field="delete-files"]');
    click('[data-dialog="remove"] [data-action="confirm-remove"]');
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:mivo|remove_task').map((c) => c.args)).toEqual([
      { taskId: 'a', removeFiles: true },
    ]);
    expect(get(tasks).has('a')).toBe(false);
    expect(find('[data-dialog="remove"]')).toBeNull();
  });

  it("titles the preview player with the card's title for a download without a name", async () => {
    coreInitialized.set(true);
    seed([
      {
        id: 'a',
        name: '',
        url: 'https://www.media.example/show/episode-1.m3u8',
        previewUrl: 'http://127.0.0.1:9/playlist.m3u8',
      },
    ]);
    open();
    click('[data-task="a"] [data-action="preview"]');
    expect(find('[data-dialog="preview"] h2')!.textContent).toBe('media.example · episode-1.m3u8');
    expect(find('[data-dialog="preview"] h2')!.getAttribute('title')).toBe('media.example · episode-1.m3u8');
  });
});
