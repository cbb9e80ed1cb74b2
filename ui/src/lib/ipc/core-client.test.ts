import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CoreClient, focusWindow } from './core-client';
import { CommandFailure } from './bridge';
import { MIVO_COMMANDS } from './generated';
import type { CoreEvent } from './types';
import { installMockBridge, removeMockBridge, type MockBridge } from './mock-bridge';

const initArgs = {
  db_path: '/data/mivo.db',
  data_dir: '/data/',
  concurrent_limit: 3,
  throttle_ms: 500,
  progress_delta: 0.01,
  bundle_id: 'app.corvalent.mivo',
};
const rules = [{ id: 'r1', domain: 'example.org', name: 'Example', handler: 'm3u8', detect: 'page' }] as const;
const settings = { downloadDir: '/home/u/Downloads', theme: 'dark', trustedSites: ['a.example'] };

// [label, call, command, argument object sent, answer given, what the method hands back]
type Row = [string, (c: CoreClient) => Promise<unknown>, string, Record<string, unknown>, unknown, unknown];
const SENT: Row[] = [
  ['init', (c) => c.init(initArgs), 'init_core', { args: initArgs }, null, undefined],
  [
    'addUrlTask with url only',
    (c) => c.addUrlTask('https://v.example/a.m3u8'),
    'add_url_task',
    { url: 'https://v.example/a.m3u8' },
    'id-1',
    'id-1',
  ],
  [
    'addUrlTask with headers and meta',
    (c) => c.addUrlTask('u', '[["Referer","r"]]', '{"name":"n"}'),
    'add_url_task',
    { url: 'u', headersJson: '[["Referer","r"]]', metaJson: '{"name":"n"}' },
    'id-2',
    'id-2',
  ],
  [
    'addCustomTask',
    (c) => c.addCustomTask('{"jobs":[]}'),
    'add_custom_task',
    { manifestJson: '{"jobs":[]}' },
    'id-3',
    'id-3',
  ],
  ['pauseTask', (c) => c.pauseTask('t1'), 'pause_task', { taskId: 't1' }, true, true],
  [
    'removeTask defaults to keeping files',
    (c) => c.removeTask('t1'),
    'remove_task',
    { taskId: 't1', removeFiles: false },
    true,
    true,
  ],
  [
    'removeTask with files',
    (c) => c.removeTask('t1', true),
    'remove_task',
    { taskId: 't1', removeFiles: true },
    false,
    false,
  ],
  [
    'listTasks',
    (c) => c.listTasks(),
    'list_tasks',
    {},
    [{ task_id: 't1', status: 'Stopped', progress: 0.5 }],
    [{ task_id: 't1', status: 'Stopped', progress: 0.5 }],
  ],
  ['pauseAll', (c) => c.pauseAll(), 'pause_all', {}, 2, 2],
  ['resumeTask', (c) => c.resumeTask('t2'), 'resume_task', { taskId: 't2' }, true, true],
  ['resumeAll', (c) => c.resumeAll(), 'resume_all', {}, 4, 4],
  ['resetAndResume', (c) => c.resetAndResume('t3'), 'reset_and_resume', { taskId: 't3' }, true, true],
  ['clearCompleted', (c) => c.clearCompleted(), 'clear_completed', {}, 1, 1],
  [
    'countAgedCompleted',
    (c) => c.countAgedCompleted(1000, 2000),
    'count_aged_completed',
    { since: 1000, until: 2000 },
    3,
    3,
  ],
  ['getTask', (c) => c.getTask('t4'), 'get_task', { taskId: 't4' }, {}, {}],
  [
    'history with a query',
    (c) => c.history({ search: 'cat', limit: 100 }),
    'history',
    { queryJson: '{"search":"cat","limit":100}' },
    { entries: [{ id: 'h1' }] },
    [{ id: 'h1' }],
  ],
  ['history without a query', (c) => c.history(), 'history', {}, { entries: [] }, []],
  [
    'history answer without entries',
    (c) => c.history({ limit: 100 }),
    'history',
    { queryJson: '{"limit":100}' },
    {},
    [],
  ],
  ['deleteHistory', (c) => c.deleteHistory('t5'), 'delete_history', { id: 't5' }, null, undefined],
  [
    'deleteHistoryBefore',
    (c) => c.deleteHistoryBefore(9999999999),
    'delete_history_before',
    { cutoff: 9999999999 },
    null,
    undefined,
  ],
  ['loadRules', (c) => c.loadRules('/rules'), 'load_rules', { dir: '/rules' }, true, true],
  [
    'ruleHit',
    (c) => c.ruleHit('https://x.example/'),
    'rule_hit',
    { url: 'https://x.example/' },
    { rule_id: 'r' },
    { rule_id: 'r' },
  ],
  ['loadPluginList', (c) => c.loadPluginList('[]'), 'load_plugin_list', { pluginListJson: '[]' }, true, true],
  [
    'executePluginCmd',
    (c) => c.executePluginCmd('p1', ['-v', 'x']),
    'execute_plugin_cmd',
    { pluginId: 'p1', args: ['-v', 'x'] },
    0,
    0,
  ],
  [
    'preview',
    (c) => c.preview('https://p.example/', '[]'),
    'preview',
    { url: 'https://p.example/', headersJson: '[]' },
    { version: 1 },
    { version: 1 },
  ],
  [
    'respondEvent serialises the payload',
    (c) => c.respondEvent('req-1', { accepted: true, filename: 'a b' }),
    'respond_event',
    { id: 'req-1', payloadJson: '{"accepted":true,"filename":"a b"}' },
    true,
    true,
  ],
  ['openUrl', (c) => c.openUrl('https://o.example/'), 'open_url', { url: 'https://o.example/' }, null, null],
  [
    'failRetry defaults to a normal window',
    (c) => c.failRetry('t6', 'https://f.example/'),
    'fail_retry',
    { taskId: 't6', url: 'https://f.example/', incognito: false },
    null,
    null,
  ],
  [
    'failRetry incognito',
    (c) => c.failRetry('t6', 'u', true),
    'fail_retry',
    { taskId: 't6', url: 'u', incognito: true },
    null,
    null,
  ],
  ['revealInFinder', (c) => c.revealInFinder('/d/a.mp4'), 'reveal_in_finder', { path: '/d/a.mp4' }, null, null],
  [
    'thumbnail',
    (c) => c.thumbnail({ mode: 'store_base64', base64: 'data:image/png;base64,AA==' }),
    'thumbnail',
    { input: { mode: 'store_base64', base64: 'data:image/png;base64,AA==' } },
    { path: '/t/1.png' },
    { path: '/t/1.png' },
  ],
  [
    'startWsServer with a packaged version',
    (c) => c.startWsServer('0.1.0', 'dev-device', '1.2.0'),
    'start_ws_server',
    { args: { app_version: '0.1.0', device_id: 'dev-device', bundled_extension_version: '1.2.0' } },
    39527,
    39527,
  ],
  [
    'startWsServer sends an empty packaged version as null',
    (c) => c.startWsServer('0.1.0', 'dev-device', ''),
    'start_ws_server',
    { args: { app_version: '0.1.0', device_id: 'dev-device', bundled_extension_version: null } },
    39528,
    39528,
  ],
  [
    'startWsServer sends a missing packaged version as null',
    (c) => c.startWsServer('0.1.0', 'dev-device'),
    'start_ws_server',
    { args: { app_version: '0.1.0', device_id: 'dev-device', bundled_extension_version: null } },
    39529,
    39529,
  ],
  ['stopWsServer', (c) => c.stopWsServer(), 'stop_ws_server', {}, null, null],
  ['wsServerPort', (c) => c.wsServerPort(), 'ws_server_port', {}, null, null],
  [
    'initPython',
    (c) => c.initPython('app.corvalent.mivo', '/res/py_runtimes'),
    'init_python',
    { args: { bundle_id: 'app.corvalent.mivo', resources_dir: '/res/py_runtimes' } },
    { initialized: true, ytdlp_version: null, python_path: '/p' },
    { initialized: true, ytdlp_version: null, python_path: '/p' },
  ],
  [
    'initPython without resources',
    (c) => c.initPython('app.corvalent.mivo'),
    'init_python',
    { args: { bundle_id: 'app.corvalent.mivo', resources_dir: null } },
    { initialized: false },
    { initialized: false },
  ],
  [
    'ensureYtdlp',
    (c) => c.ensureYtdlp('app.corvalent.mivo'),
    'ensure_ytdlp',
    { args: { bundle_id: 'app.corvalent.mivo' } },
    { version: '2025.01.01' },
    { version: '2025.01.01' },
  ],
  [
    'checkYtdlpUpdate',
    (c) => c.checkYtdlpUpdate('app.corvalent.mivo'),
    'check_ytdlp_update',
    { args: { bundle_id: 'app.corvalent.mivo' } },
    { needs_update: false },
    { needs_update: false },
  ],
  ['pythonStatus', (c) => c.pythonStatus(), 'python_status', {}, { initialized: true }, { initialized: true }],
  [
    'ffmpegStatus',
    (c) => c.ffmpegStatus(),
    'ffmpeg_status',
    {},
    { installed: false, path: null, version: null },
    { installed: false, path: null, version: null },
  ],
  [
    'installFfmpeg',
    (c) => c.installFfmpeg(),
    'install_ffmpeg',
    {},
    { installed: true, path: '/b/ffmpeg' },
    { installed: true, path: '/b/ffmpeg' },
  ],
  [
    'resolveUrl',
    (c) => c.resolveUrl('https://r.example/watch'),
    'resolve_url',
    { url: 'https://r.example/watch' },
    { title: 'T' },
    { title: 'T' },
  ],
  ['getSettings', (c) => c.getSettings(), 'get_settings', {}, { locale: '' }, { locale: '' }],
  [
    'updateSettings serialises the whole record',
    (c) => c.updateSettings(settings),
    'update_settings',
    { settingsJson: JSON.stringify(settings) },
    null,
    null,
  ],
  ['getRules', (c) => c.getRules(), 'get_rules', {}, rules, rules],
  ['getUserRules', (c) => c.getUserRules(), 'get_user_rules', {}, [], []],
  [
    'saveUserRules serialises the rule list',
    (c) => c.saveUserRules([...rules]),
    'save_user_rules',
    { rulesJson: JSON.stringify(rules) },
    null,
    null,
  ],
  [
    'setupExtension',
    (c) => c.setupExtension('/res/extension.zip', '/docs/Mivo Extension'),
    'setup_extension',
    { zipPath: '/res/extension.zip', appDataDir: '/docs/Mivo Extension' },
    { was_updated: true },
    { was_updated: true },
  ],
  [
    'getExtensionInfo',
    (c) => c.getExtensionInfo('/res/extension.zip', '/ext'),
    'get_extension_info',
    { zipPath: '/res/extension.zip', appDataDir: '/ext' },
    null,
    null,
  ],
  ['focusWindow', () => focusWindow(), 'focus_window', {}, null, undefined],
  ['setFileTag', (c) => c.setFileTag('/d/a.mp4', 6), 'set_file_tag', { path: '/d/a.mp4', color: 6 }, null, null],
  ['pathExists', (c) => c.pathExists('/d/a.mp4'), 'path_exists', { path: '/d/a.mp4' }, false, false],
  ['listDiagnosticPacks', (c) => c.listDiagnosticPacks(), 'list_diagnostic_packs', {}, [{ id: 'd1' }], [{ id: 'd1' }]],
  ['deleteDiagnosticPack', (c) => c.deleteDiagnosticPack('d1'), 'delete_diagnostic_pack', { id: 'd1' }, null, null],
  ['cleanupDiagnosticPacks', (c) => c.cleanupDiagnosticPacks(), 'cleanup_diagnostic_packs', {}, null, null],
  [
    'setTaskAdCut drops the answer',
    (c) => c.setTaskAdCut('t7', true),
    'set_task_ad_cut',
    { taskId: 't7', cut: true },
    null,
    undefined,
  ],
];

let bridge: MockBridge;
let client: CoreClient;

beforeEach(() => {
  bridge = installMockBridge();
  client = new CoreClient();
});

afterEach(() => {
  removeMockBridge();
});

describe('commands', () => {
  it('the table covers every back-end command', () => {
    // The back end's command table, as generated from it.
    expect(new Set(SENT.map((row) => row[2]))).toEqual(new Set(MIVO_COMMANDS));
    expect(MIVO_COMMANDS).toHaveLength(50);
  });

  it.each(SENT)('%s', async (_label, call, command, args, answer, handedBack) => {
    bridge.respond(`plugin:mivo|${command}`, () => answer);

    await expect(call(client)).resolves.toStrictEqual(handedBack);

    // toStrictEqual also fails on keys present with an undefined value: absent keys must be absent.
    expect(bridge.calls).toStrictEqual([{ cmd: `plugin:mivo|${command}`, args }]);
  });

  it('previewAndAdd lays the options over the preview and adds the result as a job', async () => {
    bridge.respond('plugin:mivo|preview', () => ({ version: 1, files: [{ url: 'u' }], options: { a: 1, b: 2 } }));
    bridge.respond('plugin:mivo|add_custom_task', () => 'job-1');

    await expect(client.previewAndAdd('https://p.example/', { b: 3, c: 4 })).resolves.toBe('job-1');

    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:mivo|preview', 'plugin:mivo|add_custom_task']);
    expect(bridge.calls[0].args).toStrictEqual({ url: 'https://p.example/' });
    const manifest = JSON.parse(bridge.calls[1].args.manifestJson as string);
    expect(manifest).toEqual({ version: 1, files: [{ url: 'u' }], options: { a: 1, b: 3, c: 4 } });
  });

  it('previewAndAdd without options sends the preview unchanged', async () => {
    const answer = { version: 1, files: [{ url: 'u' }] };
    bridge.respond('plugin:mivo|preview', () => answer);
    bridge.respond('plugin:mivo|add_custom_task', () => 'job-2');

    await client.previewAndAdd('u');

    expect(JSON.parse(bridge.calls[1].args.manifestJson as string)).toEqual(answer);
  });
});

describe('failures', () => {
  it.each([
    [
      'a back-end text',
      () => {
        throw 'core not initialized';
      },
      'core not initialized',
    ],
    [
      'an argument rejection',
      () => {
        throw 'invalid args `taskId` for command `get_task`: command get_task missing required key taskId';
      },
      'invalid args `taskId` for command `get_task`: command get_task missing required key taskId',
    ],
    [
      'an Error from the shell',
      () => {
        throw new Error('channel closed');
      },
      'channel closed',
    ],
    [
      'an async rejection',
      () => Promise.reject('Command plugin:mivo|get_task not allowed by ACL'),
      'Command plugin:mivo|get_task not allowed by ACL',
    ],
  ])('a rejected command rejects with its text (%s)', async (_label, responder, text) => {
    bridge.respond('plugin:mivo|get_task', responder);

    await expect(client.getTask('t1')).rejects.toBe(text);
  });

  it('a failure whose kind the engine knew rejects with its report, which reads as its text', async () => {
    const report = {
      domain: 'Network',
      kind: 'CannotConnect',
      code: 10001,
      message: 'resolve: Connection refused',
      retryable: true,
      requires_user_action: false,
      transient: true,
    };
    bridge.respond('plugin:mivo|get_task', () => Promise.reject(report));
    const failure = await client.getTask('t1').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(CommandFailure);
    expect((failure as CommandFailure).report).toEqual(report);
    expect(String(failure)).toBe('resolve: Connection refused');
    expect((failure as Error).message).toBe('resolve: Connection refused');
  });

  it('a command the shell does not know rejects with the shell text', async () => {
    await expect(client.pauseAll()).rejects.toBe('Command plugin:mivo|pause_all not found');
  });

  it('without a shell bridge calls reject with a text', async () => {
    removeMockBridge();

    const failure = await client.listTasks().catch((e: unknown) => e);

    expect(typeof failure).toBe('string');
    expect(failure).toMatch(/bridge/);
  });
});

describe('events', () => {
  it('delivers every event in order to each handler once, even when started twice', async () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    client.onEvent((e) => first.push(e));
    client.onEvent((e) => second.push(e));

    await Promise.all([client.startEventListener(), client.startEventListener()]);
    await client.startEventListener();
    expect(bridge.listenerCount('mivo-event')).toBe(1);

    const events: CoreEvent[] = [
      { type: 'TaskAdded', task_id: 'a', kind: 'm3u8' },
      { type: 'TaskStarted', task_id: 'a' },
      { type: 'Progress', task_id: 'a', progress: 0.5, speed: 10, eta: 3 },
      { type: 'TaskCompleted', task_id: 'a', size: 42 },
    ];
    for (const e of events) bridge.emitCoreEvent(e);
    bridge.emit('other-event', { type: 'TaskStopped', task_id: 'a' });

    expect(first).toEqual(events);
    expect(second).toEqual(events);
  });

  it('a throwing handler is reported and does not stop the others', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    client.onEvent(() => {
      throw new Error('boom');
    });
    client.onEvent((e) => seen.push(e.type));
    await client.startEventListener();

    bridge.emitCoreEvent({ type: 'TaskStarted', task_id: 'a' });
    bridge.emitCoreEvent({ type: 'TaskStopped', task_id: 'a' });

    expect(seen).toEqual(['TaskStarted', 'TaskStopped']);
    expect(errors).toHaveBeenCalledTimes(2);
    expect(errors.mock.calls[0][0]).toBe('Event handler error:');
    expect((errors.mock.calls[0][1] as Error).message).toBe('boom');
  });

  it('a removed handler gets no more events', async () => {
    const seen: string[] = [];
    const remove = client.onEvent((e) => seen.push(e.type));
    await client.startEventListener();

    bridge.emitCoreEvent({ type: 'TaskStarted', task_id: 'a' });
    remove();
    bridge.emitCoreEvent({ type: 'TaskStopped', task_id: 'a' });

    expect(seen).toEqual(['TaskStarted']);
  });

  it('dispose unlistens and forgets the handlers; a new start subscribes anew', async () => {
    const seen: string[] = [];
    client.onEvent((e) => seen.push(e.type));
    await client.startEventListener();

    await client.dispose();

    expect(bridge.unlistens).toEqual([{ event: 'mivo-event', id: 1 }]);
    expect(bridge.listenerCount('mivo-event')).toBe(0);
    expect(client.eventHandlers.size).toBe(0);

    await client.startEventListener();
    expect(bridge.listenerCount('mivo-event')).toBe(1);
    bridge.emitCoreEvent({ type: 'TaskStarted', task_id: 'a' });
    expect(seen).toEqual([]);
  });

  it('a failed subscription rejects with its text and a later start tries again', async () => {
    bridge.failListen('event system down');
    await expect(client.startEventListener()).rejects.toBe('event system down');

    bridge.failListen(null);
    await client.startEventListener();

    expect(bridge.listenerCount('mivo-event')).toBe(1);
  });
});
