import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import type { CoreEvent, TaskSummary, TaskView } from '$lib/ipc';
import type { ConsentRequest } from './consent';
import { createTaskStore, mapStatus, type UiTask } from './tasks';

/** A back end that answers `get_task` and `list_tasks` from tables, as the real one would. */
function fakeBackend(views: Record<string, Partial<TaskView>> = {}, summaries: TaskSummary[] = []) {
  const calls: string[] = [];
  return {
    calls,
    getTask: vi.fn(async (id: string) => {
      calls.push(`get_task ${id}`);
      if (id === 'broken') throw 'database is locked';
      return views[id] ?? {};
    }),
    listTasks: vi.fn(async () => {
      calls.push('list_tasks');
      return summaries;
    }),
  };
}

function setup(views: Record<string, Partial<TaskView>> = {}, summaries: TaskSummary[] = []) {
  const backend = fakeBackend(views, summaries);
  const consents: ConsentRequest[] = [];
  let clock = 1_000_000;
  const store = createTaskStore({
    client: backend,
    translate: (key) => `<${key}>`,
    now: () => clock,
    onConsent: (r) => consents.push(r),
  });
  return { store, backend, consents, tick: (ms: number) => (clock += ms), task: (id: string) => get(store).get(id) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const added = (id: string, kind = 'm3u8'): CoreEvent => ({ type: 'TaskAdded', task_id: id, kind });

describe('mapStatus', () => {
  it.each([
    ['Running', 'running'],
    ['running', 'running'],
    ['Pending', 'pending'],
    ['Stopped', 'paused'],
    ['paused', 'paused'],
    ['Completed', 'completed'],
    ['FAILED', 'failed'],
    ['Queued', 'pending'],
    [undefined, 'pending'],
    ['', 'pending'],
  ])('%s is %s', (status, ui) => {
    expect(mapStatus(status)).toBe(ui);
  });
});

describe('handleEvent', () => {
  // Each row: events applied in order (after the task was added), then the fields expected.
  const sequences: [string, CoreEvent[], Partial<UiTask>][] = [
    [
      'a new task waits; an empty view unsets its name and URL',
      [],
      {
        status: 'pending',
        name: undefined,
        url: undefined,
        kind: 'm3u8',
        progress: 0,
        speed: 0,
        eta: 0,
        size: 0,
        downloaded: 0,
        createdAt: 1_000_000,
      },
    ],
    ['TaskStarted runs it', [{ type: 'TaskStarted', task_id: 't' }], { status: 'running' }],
    [
      'Progress of unknown size puts the bytes of eta into downloaded',
      [{ type: 'Progress', task_id: 't', progress: 0.25, speed: 100, eta: 5_000_000 }],
      { downloaded: 5_000_000, eta: 0, progress: 0.25, speed: 100, status: 'running' },
    ],
    [
      'Progress with a size computes downloaded and keeps eta',
      [
        { type: 'TaskMetaUpdated', task_id: 't', name: '', thumbnail: '', size: 8_000_000 },
        { type: 'Progress', task_id: 't', progress: 0.25, speed: 1, eta: 5_000_000 },
      ],
      { downloaded: 2_000_000, eta: 5_000_000, size: 8_000_000 },
    ],
    [
      'Progress with eta 0 and no size leaves downloaded 0',
      [{ type: 'Progress', task_id: 't', progress: 0.5, speed: 1, eta: 0 }],
      { downloaded: 0 },
    ],
    [
      'Progress of a paused task keeps it paused',
      [
        { type: 'TaskStarted', task_id: 't' },
        { type: 'TaskStopped', task_id: 't' },
        { type: 'Progress', task_id: 't', progress: 0.3, speed: 9, eta: 0 },
      ],
      { status: 'paused', progress: 0.3 },
    ],
    [
      'TaskStopped pauses and zeroes the speed',
      [
        { type: 'Progress', task_id: 't', progress: 0.3, speed: 9, eta: 0 },
        { type: 'TaskStopped', task_id: 't' },
      ],
      { status: 'paused', speed: 0 },
    ],
    [
      'TaskResuming makes a paused task wait for its start, which TaskStarted makes',
      [
        { type: 'Progress', task_id: 't', progress: 0.3, speed: 9, eta: 0 },
        { type: 'TaskStopped', task_id: 't' },
        { type: 'TaskResuming', task_id: 't' },
      ],
      { status: 'pending', speed: 0, progress: 0.3 },
    ],
    [
      'TaskResuming of a failed task (Retry) waits too',
      [
        { type: 'TaskFailed', task_id: 't', code: 20404, message: 'http status 404 Not Found' },
        { type: 'TaskResuming', task_id: 't' },
      ],
      { status: 'pending' },
    ],
    [
      'TaskMetaUpdated with empty values keeps the old ones',
      [
        { type: 'TaskMetaUpdated', task_id: 't', name: 'Clip', thumbnail: '/c/1.jpg', size: 10 },
        { type: 'TaskMetaUpdated', task_id: 't', name: '', thumbnail: '', size: 0 },
      ],
      { name: 'Clip', thumbnail: '/c/1.jpg', size: 10 },
    ],
    [
      'TaskCompleted finishes with size, warning and time, and drops the preview',
      [
        { type: 'M3u8PreviewReady', task_id: 't', url: 'http://127.0.0.1:5/playlist.m3u8' },
        { type: 'TaskCompleted', task_id: 't', size: 4096, warning: 'warning.ts_no_ffmpeg' },
      ],
      {
        status: 'completed',
        progress: 1,
        speed: 0,
        size: 4096,
        downloaded: 4096,
        warning: 'warning.ts_no_ffmpeg',
        completedAt: 1_000_000,
        previewUrl: undefined,
      },
    ],
    [
      'TaskFailed with a report keeps it',
      [
        {
          type: 'TaskFailed',
          task_id: 't',
          code: 7,
          message: 'x',
          error: {
            domain: 'Http',
            kind: 'LinkExpired',
            code: 7,
            message: 'gone',
            retryable: false,
            requires_user_action: true,
            transient: false,
          },
        },
      ],
      {
        status: 'failed',
        error: {
          domain: 'Http',
          kind: 'LinkExpired',
          code: 7,
          message: 'gone',
          retryable: false,
          requires_user_action: true,
          transient: false,
        },
      },
    ],
    [
      'TaskFailed without a report, whose text says skipped: of no known kind all the same',
      [{ type: 'TaskFailed', task_id: 't', code: -1, message: 'skipped — file already exists' }],
      {
        status: 'failed',
        speed: 0,
        error: {
          domain: 'Unknown',
          kind: 'Other',
          code: -1,
          message: 'skipped — file already exists',
          retryable: false,
          requires_user_action: false,
          transient: false,
        },
      },
    ],
    [
      'TaskFailed without a report',
      [{ type: 'TaskFailed', task_id: 't', code: 3, message: 'HTTP 500' }],
      {
        error: {
          domain: 'Unknown',
          kind: 'Other',
          code: 3,
          message: 'HTTP 500',
          retryable: false,
          requires_user_action: false,
          transient: false,
        },
      },
    ],
    [
      'TaskAdState sets the advertisement fields',
      [{ type: 'TaskAdState', task_id: 't', groups_detected: 2, cut: true, locked: false }],
      { adGroupsDetected: 2, adCut: true, adLocked: false },
    ],
    [
      'M3u8PreviewReady sets the preview address',
      [{ type: 'M3u8PreviewReady', task_id: 't', url: 'http://127.0.0.1:9/playlist.m3u8' }],
      { previewUrl: 'http://127.0.0.1:9/playlist.m3u8' },
    ],
    [
      'BrowserRequest, TaskResuming and plugin events change nothing',
      [
        {
          type: 'BrowserRequest',
          job_id: 'j',
          plugin_id: 'p',
          is_retry: false,
          url: 'https://h/v.m3u8',
          headers: [],
          tab_url: '',
          tab_title: '',
          filename: null,
          meta_image: null,
          incognito: false,
          payload: null,
          retry_task_id: 't',
        },
        { type: 'TaskResuming', task_id: 't' },
        { type: 'PluginStdout', plugin_id: 't', text: 'out' },
      ],
      { status: 'pending', progress: 0 },
    ],
  ];

  it.each(sequences)('%s', async (_name, events, expected) => {
    const { store, task } = setup({ t: {} });
    store.handleEvent(added('t'));
    await settle();
    for (const event of events) store.handleEvent(event);
    const record = task('t')!;
    for (const [key, value] of Object.entries(expected)) expect(record[key as keyof UiTask]).toEqual(value);
    for (const [key, value] of Object.entries(expected)) if (value === undefined) expect(key in record).toBe(false);
  });

  it('fills name, URL, page and thumbnail from get_task after TaskAdded, unsetting empty ones', async () => {
    const { store, task } = setup({
      t: { name: 'Big Buck Bunny', url: 'http://127.0.0.1/a.m3u8', page_url: '', thumbnail: '/thumbs/a.jpg' },
    });
    store.handleEvent(added('t'));
    expect(task('t')!.name).toBe('<task.analyzing>');
    await settle();
    expect(task('t')).toMatchObject({
      name: 'Big Buck Bunny',
      url: 'http://127.0.0.1/a.m3u8',
      thumbnail: '/thumbs/a.jpg',
    });
    expect(task('t')!.pageUrl).toBeUndefined();
  });

  it('takes the file path from get_task after TaskCompleted; a failing call leaves the event record', async () => {
    const { store, task } = setup({ t: { file_path: '/dl/a.mp4' } });
    store.handleEvent(added('t'));
    store.handleEvent(added('broken'));
    await settle();
    store.handleEvent({ type: 'TaskCompleted', task_id: 't', size: 1 });
    store.handleEvent({ type: 'TaskCompleted', task_id: 'broken', size: 2 });
    await settle();
    expect(task('t')!.filePath).toBe('/dl/a.mp4');
    expect(task('broken')).toMatchObject({ status: 'completed', size: 2 });
    expect(task('broken')!.filePath).toBeUndefined();
  });

  it('ignores events for tasks it does not hold and publishes nothing for them', () => {
    const { store } = setup();
    const seen = vi.fn();
    const stop = store.subscribe(seen);
    const ghost: CoreEvent[] = [
      { type: 'TaskStarted', task_id: 'ghost' },
      { type: 'Progress', task_id: 'ghost', progress: 1, speed: 1, eta: 0 },
      { type: 'TaskCompleted', task_id: 'ghost', size: 1 },
      { type: 'TaskFailed', task_id: 'ghost', code: 1, message: 'x' },
      { type: 'TaskStopped', task_id: 'ghost' },
      { type: 'TaskAdState', task_id: 'ghost', groups_detected: 1, cut: true, locked: false },
      { type: 'TaskMetaUpdated', task_id: 'ghost', name: 'n', thumbnail: null, size: 1 },
      { type: 'M3u8PreviewReady', task_id: 'ghost', url: 'http://127.0.0.1:9/p.m3u8' },
    ];
    for (const event of ghost) store.handleEvent(event);
    expect(get(store).size).toBe(0);
    expect(seen).toHaveBeenCalledTimes(1);
    stop();
  });

  it('queues one consent request per Request event and leaves the tasks alone', () => {
    const { store, consents } = setup();
    store.handleEvent(added('t'));
    const before = get(store);
    store.handleEvent({
      type: 'Request',
      id: 'r1',
      name: 'file_exists',
      payload: { title: 'Replace?', message: 'It exists', filename: 'a.mp4', file_size: 1, file_created: '' },
    });
    store.handleEvent({
      type: 'Request',
      id: 'r2',
      name: 'ffmpeg_install',
      payload: { title: '', message: '', url: '' },
    });
    expect(get(store)).toBe(before);
    expect(consents).toEqual([
      {
        id: 'r1',
        name: 'file_exists',
        title: 'Replace?',
        message: 'It exists',
        payload: { title: 'Replace?', message: 'It exists', filename: 'a.mp4', file_size: 1, file_created: '' },
      },
      {
        id: 'r2',
        name: 'ffmpeg_install',
        title: 'ffmpeg_install',
        message: '',
        payload: { title: '', message: '', url: '' },
      },
    ]);
  });

  it('replaces every record instead of changing it, so readers holding the old one keep it', () => {
    const { store, task } = setup();
    store.handleEvent(added('t'));
    const first = task('t');
    store.handleEvent({ type: 'TaskStarted', task_id: 't' });
    expect(first!.status).toBe('pending');
    expect(task('t')!.status).toBe('running');
  });
});

describe('derived views', () => {
  it('orders by creation, splits by status and sums the active speed', () => {
    const { store, tick } = setup();
    for (const id of ['a', 'b', 'c', 'd', 'e']) {
      store.handleEvent(added(id));
      tick(10);
    }
    store.handleEvent({ type: 'TaskStarted', task_id: 'a' });
    store.handleEvent({ type: 'Progress', task_id: 'a', progress: 0.1, speed: 100, eta: 0 });
    store.handleEvent({ type: 'Progress', task_id: 'b', progress: 0.1, speed: 50, eta: 0 });
    store.handleEvent({ type: 'TaskStopped', task_id: 'c' });
    store.handleEvent({ type: 'TaskCompleted', task_id: 'd', size: 1 });
    store.handleEvent({ type: 'TaskFailed', task_id: 'e', code: 1, message: 'x' });
    expect(get(store.taskList).map((t) => t.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(get(store.activeTasks).map((t) => t.id)).toEqual(['a', 'b']);
    expect(get(store.pausedTasks).map((t) => t.id)).toEqual(['c']);
    expect(get(store.completedTasks).map((t) => t.id)).toEqual(['d']);
    expect(get(store.failedTasks).map((t) => t.id)).toEqual(['e']);
    expect(get(store.activeCount)).toBe(2);
    expect(get(store.totalSpeed)).toBe(150);
  });
});

describe('order of arrival', () => {
  it('gives tasks added in one millisecond distinct times in the order they came', () => {
    const { store, task } = setup();
    for (const id of ['x', 'y', 'z']) store.handleEvent(added(id));
    expect(['x', 'y', 'z'].map((id) => task(id)!.createdAt)).toEqual([1_000_000, 1_000_001, 1_000_002]);
  });
});

describe('refresh', () => {
  it('patches known tasks and loads unknown ones one after another with their defaults', async () => {
    const { store, backend, task } = setup(
      {
        old: {
          name: 'Old clip',
          url: 'http://h/o',
          page_url: 'http://h/page',
          kind: 'ytdlp',
          speed: 5,
          size: 99,
          downloaded: 99,
          thumbnail: '/t.jpg',
          file_path: '/dl/o.mp4',
          completed_at: 1700000000,
          ad_groups_detected: 0,
          ad_cut: false,
          ad_locked: true,
        },
        blank: {},
      },
      [
        { task_id: 'known', status: 'Stopped', progress: 0.4 },
        { task_id: 'old', status: 'Completed', progress: 1 },
        { task_id: 'blank', status: 'Queued' as never, progress: 0 },
      ],
    );
    store.handleEvent(added('known'));
    await settle();
    backend.calls.length = 0;
    await store.refresh();
    expect(backend.calls).toEqual(['list_tasks', 'get_task old', 'get_task blank']);
    expect(task('known')).toMatchObject({ status: 'paused', progress: 0.4 });
    expect(task('old')).toEqual({
      id: 'old',
      name: 'Old clip',
      url: 'http://h/o',
      pageUrl: 'http://h/page',
      kind: 'ytdlp',
      status: 'completed',
      progress: 1,
      speed: 5,
      eta: 0,
      size: 99,
      downloaded: 99,
      thumbnail: '/t.jpg',
      filePath: '/dl/o.mp4',
      completedAt: 1700000000000,
      createdAt: 1_000_001,
      adCut: false,
      adLocked: true,
    });
    expect(task('blank')).toMatchObject({ url: '', kind: '', status: 'pending', createdAt: 1_000_002 });
  });

  it('keeps the order the back end lists, which is the order the tasks were added, whenever they completed', async () => {
    const { store } = setup(
      {
        first: { status: 'Completed', completed_at: 1700000300 },
        second: { status: 'Completed', completed_at: 1700000100 },
        third: { status: 'Completed', completed_at: 1700000100 },
        fourth: { status: 'Pending' },
        fifth: { status: 'Pending' },
      },
      ['first', 'second', 'third', 'fourth', 'fifth'].map((task_id, i) => ({
        task_id,
        status: i < 3 ? 'Completed' : 'Pending',
        progress: i < 3 ? 1 : 0,
      })),
    );
    await store.refresh();
    expect(get(store.taskList).map((t) => t.id)).toEqual(['first', 'second', 'third', 'fourth', 'fifth']);
  });

  it('leaves a nameless task unnamed and gives a paused one the bytes the back end counted', async () => {
    const { store, task } = setup(
      {
        paused: { url: 'http://h/v.zip', kind: 'ytdlp', size: 1_200_000_000, downloaded: 756_000_000 },
        unsized: { name: 'Clip', url: 'http://h/v.m3u8', kind: 'm3u8', size: 0, downloaded: 5_000_000 },
      },
      [
        { task_id: 'paused', status: 'Stopped', progress: 0.63 },
        { task_id: 'unsized', status: 'Stopped', progress: 0.5 },
      ],
    );
    await store.refresh();
    // No stand-in name: the card titles it by its URL.
    expect(task('paused')!.name).toBeUndefined();
    expect(task('paused')).toMatchObject({
      status: 'paused',
      progress: 0.63,
      size: 1_200_000_000,
      downloaded: 756_000_000,
    });
    expect(task('unsized')).toMatchObject({ name: 'Clip', size: 0, downloaded: 5_000_000 });
  });

  it("keeps a failed task's report as the back end kept it, and only for a failed task", async () => {
    const report = {
      domain: 'Filesystem' as const,
      kind: 'NotAFolder',
      code: 30007,
      message: 'download folder /home/u/Downloads: Not a directory',
      retryable: false,
      requires_user_action: false,
      transient: false,
      path: '/home/u/Downloads',
    };
    const { store, task } = setup(
      { failed: { url: 'http://h/v.mp4', kind: 'ytdlp', error: report }, again: { kind: 'ytdlp', error: report } },
      [
        { task_id: 'failed', status: 'Failed', progress: 0 },
        { task_id: 'again', status: 'Running', progress: 0 },
      ],
    );
    await store.refresh();
    expect(task('failed')).toMatchObject({ status: 'failed', error: report });
    expect(task('again')!.error).toBeUndefined();
    // Started again, it has no failure any more.
    store.handleEvent({ type: 'TaskStarted', task_id: 'failed' });
    expect(task('failed')).toMatchObject({ status: 'running' });
    expect(task('failed')!.error).toBeUndefined();
  });

  it('keeps what it loaded when a call fails part-way, and logs the failure', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { store, task } = setup({ a: { name: 'A' } }, [
      { task_id: 'a', status: 'Running', progress: 0.1 },
      { task_id: 'broken', status: 'Running', progress: 0.1 },
      { task_id: 'c', status: 'Running', progress: 0.1 },
    ]);
    await store.refresh();
    expect(task('a')!.name).toBe('A');
    expect(task('c')).toBeUndefined();
    expect(error).toHaveBeenCalledWith('Failed to refresh tasks:', 'database is locked');
  });
});

describe('cleanupExpired and remove', () => {
  it('drops completed records older than the limit only', async () => {
    const day = 86_400_000;
    const { store, tick, task } = setup();
    for (const id of ['old', 'recent', 'failedOld', 'pausedOld']) store.handleEvent(added(id));
    store.handleEvent({ type: 'TaskCompleted', task_id: 'old', size: 1 });
    store.handleEvent({ type: 'TaskFailed', task_id: 'failedOld', code: 1, message: 'x' });
    store.handleEvent({ type: 'TaskStopped', task_id: 'pausedOld' });
    tick(3 * day);
    store.handleEvent({ type: 'TaskCompleted', task_id: 'recent', size: 1 });
    tick(day);
    const seen = vi.fn();
    const stop = store.subscribe(seen);
    store.cleanupExpired(0);
    store.cleanupExpired(-2);
    expect(seen).toHaveBeenCalledTimes(1);
    store.cleanupExpired(3);
    stop();
    expect([...get(store).keys()].sort()).toEqual(['failedOld', 'pausedOld', 'recent']);
    store.remove('recent');
    expect(task('recent')).toBeUndefined();
    store.clear();
    expect(get(store).size).toBe(0);
  });
});

describe('publication', () => {
  it('tells readers once per burst, and never changes a map it has handed out', () => {
    const { store } = setup();
    for (const id of ['a', 'b', 'c']) store.handleEvent(added(id));
    const first = get(store);
    const seen = vi.fn();
    const stop = store.subscribe(seen);
    expect(seen).toHaveBeenCalledTimes(1);
    for (let round = 1; round <= 50; round++) {
      for (const id of ['a', 'b', 'c'])
        store.handleEvent({ type: 'Progress', task_id: id, progress: round / 100, speed: round, eta: 0 });
    }
    store.remove('c');
    store.handleEvent(added('d'));
    // The map handed out before the burst still holds what it held then.
    expect([...first.keys()]).toEqual(['a', 'b', 'c']);
    expect(first.get('a')).toMatchObject({ progress: 0, speed: 0 });
    const next = get(store);
    expect(next).not.toBe(first);
    expect([...next.keys()]).toEqual(['a', 'b', 'd']);
    expect(next.get('b')).toMatchObject({ progress: 0.5, speed: 50, status: 'running' });
    // The whole burst reached the reader as one new value.
    expect(seen).toHaveBeenCalledTimes(2);
    expect(seen.mock.calls[1][0]).toBe(next);
    stop();
  });

  it('loads a task that an event added after the listing arrived as one it did not hold', async () => {
    const backend = fakeBackend({ a: { name: 'A' }, late: { name: 'From the listing', kind: 'ytdlp' } });
    backend.listTasks.mockResolvedValueOnce([
      { task_id: 'a', status: 'Running', progress: 0.1 },
      { task_id: 'late', status: 'Stopped', progress: 0.2 },
    ]);
    const store = createTaskStore({ client: backend, translate: (key) => `<${key}>`, onConsent: () => {} });
    let added_ = false;
    backend.getTask.mockImplementation(async (id: string) => {
      backend.calls.push(`get_task ${id}`);
      // While the first task is being fetched, the back end announces the second.
      if (id === 'a' && !added_) {
        added_ = true;
        store.handleEvent(added('late'));
      }
      return (
        ({ a: { name: 'A' }, late: { name: 'From the listing', kind: 'ytdlp' } } as Record<string, Partial<TaskView>>)[
          id
        ] ?? {}
      );
    });
    // A change not yet handed to readers is pending when the listing arrives.
    store.handleEvent({ type: 'TaskAdded', task_id: 'pending', kind: '' });
    await store.refresh();
    await settle();
    expect(backend.calls.filter((c) => c !== 'get_task pending')).toEqual([
      'get_task a',
      'get_task late',
      'get_task late',
    ]);
    expect(get(store).get('late')).toMatchObject({
      name: 'From the listing',
      kind: 'ytdlp',
      status: 'paused',
      progress: 0.2,
    });
  });
});
