// @vitest-environment jsdom
import { get, writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CoreClient, listen, resolveAppDataDir, resolveDownloadDir, resolveResourcePath } from '$lib/ipc';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import { DEFAULT_SETTINGS, createSettingsStore } from '$lib/stores/settings';
import { createTaskStore } from '$lib/stores/tasks';
import type { ExtensionInfo } from '$lib/ipc';
import { HISTORY_CHECK_KEY, runStartup, type StartupDeps } from './startup';

let bridge: MockBridge;
let order: string[];
let notified: string[];

const mivo = (cmd: string) => `plugin:mivo|${cmd}`;

function backendAnswers(settings: Record<string, unknown> = { ...DEFAULT_SETTINGS, downloadDir: '' }) {
  let stored = { ...settings };
  bridge.respond('plugin:path|resolve_directory', ({ directory, path }) =>
    directory === 'AppData'
      ? '/home/u/.local/share/app.corvalent.mivo'
      : directory === 'Download'
        ? '/home/u/Downloads'
        : `/res/${path}`,
  );
  bridge.respond(mivo('init_core'), () => null);
  bridge.respond(mivo('get_settings'), () => stored);
  bridge.respond(mivo('update_settings'), ({ settingsJson }) => {
    stored = JSON.parse(String(settingsJson));
    return null;
  });
  bridge.respond('plugin:event|listen', () => 1);
  bridge.respond(mivo('list_tasks'), () => [{ task_id: 't1', status: 'Running', progress: 0.5 }]);
  bridge.respond(mivo('get_task'), () => ({ name: 'Clip', kind: 'm3u8' }));
  bridge.respond(mivo('count_aged_completed'), () => 4);
  bridge.respond(mivo('cleanup_diagnostic_packs'), () => null);
  bridge.respond(mivo('start_ws_server'), () => 51000);
  bridge.respond(mivo('init_python'), () => ({ initialized: true }));
  bridge.respond(mivo('ensure_ytdlp'), () => ({ version: '2023.03.04' }));
  bridge.respond('plugin:app|version', () => '2.6.1');
  return { stored: () => stored };
}

function deps(overrides: Partial<StartupDeps> = {}): StartupDeps & { flags: StartupDeps['flags'] } {
  const client = new CoreClient();
  const settings = createSettingsStore(client);
  return {
    client,
    tasks: createTaskStore({ client, translate: (k) => k }),
    settings,
    flags: {
      coreInitialized: writable(false),
      historyMoveHint: writable(0),
      extensionInfo: writable<ExtensionInfo | null>(null),
      extensionOnboardingDone: writable(true),
      ytdlpReady: writable(false),
      extensionZipPath: writable<string | null>(null),
    },
    notifier: {
      notifyCompleted: (n) => notified.push(`done ${typeof n === 'function' ? n() : n}`),
      notifyFailed: (n) => notified.push(`failed ${typeof n === 'function' ? n() : n}`),
      dispose() {},
    },
    listen,
    resolveAppDataDir,
    resolveDownloadDir,
    resolveResourcePath,
    appVersion: async () => '2.6.1',
    deviceId: () => 'device-1',
    initErrorReporting: async () => void order.push('reporting'),
    reportBackendError: (p) => order.push(`report ${JSON.stringify(p)}`),
    applyLocaleSetting: (v) => order.push(`locale "${v}"`),
    applyTheme: (t) => order.push(`theme ${t}`),
    watchSystemTheme: () => {
      order.push('watch theme');
      return () => {};
    },
    storage: localStorage,
    nowSeconds: () => 2_000_000,
    ...overrides,
  };
}

const commands = () => bridge.calls.map((c) => c.cmd.replace('plugin:mivo|', '').replace('plugin:', ''));

beforeEach(() => {
  bridge = installMockBridge();
  order = [];
  notified = [];
  localStorage.clear();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => removeMockBridge());

describe('start-up sequence', () => {
  it('brings the back end up in order on a first start', async () => {
    const server = backendAnswers();
    // Events are listened to before the task list is read, so no change falls between the two.
    let listenersWhenListed = -1;
    bridge.respond(mivo('list_tasks'), () => {
      listenersWhenListed = bridge.listenerCount('mivo-event');
      return [{ task_id: 't1', status: 'Running', progress: 0.5 }];
    });
    const d = deps();
    await runStartup(d);
    expect(order.slice(0, 4)).toEqual(['reporting', 'locale ""', 'theme system', 'watch theme']);
    expect(commands()).toEqual([
      'path|resolve_directory',
      'path|resolve_directory',
      'init_core',
      'get_settings',
      'update_settings',
      'list_tasks',
      'get_task',
      'path|resolve_directory', // extension.zip
      'start_ws_server',
      'path|resolve_directory', // py_runtimes
      'init_python',
      'ensure_ytdlp',
      'cleanup_diagnostic_packs',
    ]);
    expect(listenersWhenListed).toBe(1);
    expect(bridge.calls.find((c) => c.cmd === mivo('init_core'))!.args).toEqual({
      args: {
        db_path: '/home/u/.local/share/app.corvalent.mivo/mivo.db',
        data_dir: '/home/u/.local/share/app.corvalent.mivo/',
        concurrent_limit: 3,
        throttle_ms: 500,
        progress_delta: 0.01,
        bundle_id: 'app.corvalent.mivo',
      },
    });
    // The first start sends every key with the downloads folder filled in.
    expect(server.stored()).toEqual({ ...DEFAULT_SETTINGS, downloadDir: '/home/u/Downloads' });
    expect(bridge.calls.find((c) => c.cmd === mivo('start_ws_server'))!.args).toEqual({
      args: { app_version: '2.6.1', device_id: 'device-1', bundled_extension_version: null },
    });
    expect(get(d.flags.coreInitialized)).toBe(true);
    expect(get(d.flags.ytdlpReady)).toBe(true);
    expect(get(d.flags.extensionOnboardingDone)).toBe(false);
    expect(get(d.tasks).get('t1')).toMatchObject({ name: 'Clip', status: 'running' });
    expect(bridge.listenerCount('tray://pause_all')).toBe(1);
    expect(bridge.listenerCount('mivo-error-report')).toBe(1);
  });

  it('keeps a chosen download folder and applies the stored locale and theme', async () => {
    backendAnswers({ ...DEFAULT_SETTINGS, downloadDir: '/media/dl', locale: 'ko' });
    localStorage.setItem('mivo-theme', 'light');
    await runStartup(deps());
    expect(commands()).not.toContain('update_settings');
    expect(order).toContain('locale "ko"');
    expect(order).toContain('theme light');
  });

  it.each([
    ['init_core fails', mivo('init_core')],
    ['the data folder cannot be resolved', 'plugin:path|resolve_directory'],
  ])('when %s it stays at "Initializing..." and still installs the tray listeners', async (_name, failing) => {
    backendAnswers();
    bridge.respond(failing, () => {
      throw 'boom';
    });
    const d = deps();
    await runStartup(d);
    expect(get(d.flags.coreInitialized)).toBe(false);
    expect(commands()).not.toContain('list_tasks');
    expect(commands()).not.toContain('start_ws_server');
    expect(bridge.listenerCount('tray://pause_all')).toBe(1);
    expect(bridge.listenerCount('tray://resume_all')).toBe(1);
    expect(console.error).toHaveBeenCalledWith('Failed to initialize Mivo core:', 'boom');
  });

  it('survives commands that are not there yet and goes on to the next step', async () => {
    backendAnswers();
    for (const cmd of ['start_ws_server', 'init_python', 'ensure_ytdlp', 'get_extension_info']) {
      bridge.respond(mivo(cmd), () => {
        throw `command ${cmd} is not available yet`;
      });
    }
    localStorage.setItem('mivo_ext_path', '/home/u/Documents/Mivo Extension');
    const d = deps();
    await runStartup(d);
    expect(commands()).toEqual(
      expect.arrayContaining(['start_ws_server', 'init_python', 'ensure_ytdlp', 'cleanup_diagnostic_packs']),
    );
    expect(get(d.flags.coreInitialized)).toBe(true);
    expect(get(d.flags.ytdlpReady)).toBe(false);
    expect(get(d.flags.extensionInfo)).toEqual({
      path: '/home/u/Documents/Mivo Extension',
      bundled_version: '',
      installed_version: '',
      was_updated: false,
    });
    expect(console.warn).toHaveBeenCalledWith(
      '[mivo] WS server failed:',
      'command start_ws_server is not available yet',
    );
  });

  it('asks for the aged-completed window since the last check', async () => {
    backendAnswers({ ...DEFAULT_SETTINGS, downloadDir: '/d', autoRemoveCompletedDays: 3 });
    localStorage.setItem(HISTORY_CHECK_KEY, '1500000');
    const d = deps();
    await runStartup(d);
    expect(bridge.calls.find((c) => c.cmd === mivo('count_aged_completed'))!.args).toEqual({
      since: 1_500_000 - 259_200,
      until: 2_000_000 - 259_200,
    });
    expect(get(d.flags.historyMoveHint)).toBe(4);
    expect(localStorage.getItem(HISTORY_CHECK_KEY)).toBe('2000000');
  });

  it('only stores the time on the first check', async () => {
    backendAnswers({ ...DEFAULT_SETTINGS, downloadDir: '/d', autoRemoveCompletedDays: 3 });
    await runStartup(deps());
    expect(commands()).not.toContain('count_aged_completed');
    expect(localStorage.getItem(HISTORY_CHECK_KEY)).toBe('2000000');
  });

  it('tells the WebSocket server the packaged extension version it learnt', async () => {
    backendAnswers();
    localStorage.setItem('mivo_ext_path', '/ext');
    bridge.respond(mivo('get_extension_info'), () => ({
      path: '/ext',
      bundled_version: '1.4.0',
      installed_version: '1.3.0',
      was_updated: false,
    }));
    const d = deps();
    await runStartup(d);
    expect(bridge.calls.find((c) => c.cmd === mivo('get_extension_info'))!.args).toEqual({
      zipPath: '/res/extension.zip',
      appDataDir: '/ext',
    });
    expect(bridge.calls.find((c) => c.cmd === mivo('start_ws_server'))!.args).toMatchObject({
      args: { bundled_extension_version: '1.4.0' },
    });
    expect(get(d.flags.extensionInfo)?.installed_version).toBe('1.3.0');
  });
});

describe('storage notices', () => {
  it('catches the notices the core sends while it starts, and follows refusals until the store accepts again', async () => {
    backendAnswers();
    bridge.respond(mivo('init_core'), () => {
      bridge.emit('mivo-event', {
        type: 'StorageNotice',
        kind: 'database_damaged',
        detail: '/d/mivo.db.damaged-20261217T120000Z',
      });
      bridge.emit('mivo-event', {
        type: 'StorageNotice',
        kind: 'settings_damaged',
        detail: '/d/settings.json.damaged',
      });
      return null;
    });
    const d = deps();
    d.flags.damagedFiles = writable([]);
    d.flags.storeRefusing = writable<string | null>(null);
    await runStartup(d);
    expect(get(d.flags.damagedFiles)).toEqual([
      { kind: 'database_damaged', path: '/d/mivo.db.damaged-20261217T120000Z' },
      { kind: 'settings_damaged', path: '/d/settings.json.damaged' },
    ]);
    bridge.emit('mivo-event', { type: 'StorageNotice', kind: 'database_refusing', detail: 'database or disk is full' });
    expect(get(d.flags.storeRefusing)).toBe('database or disk is full');
    bridge.emit('mivo-event', { type: 'StorageNotice', kind: 'database_accepting', detail: '' });
    expect(get(d.flags.storeRefusing)).toBeNull();
  });
});

describe('after start-up', () => {
  it('applies events, notifies completions and failures, but not skipped ones', async () => {
    backendAnswers();
    bridge.respond(mivo('list_tasks'), () => []);
    const d = deps();
    await runStartup(d);
    for (const id of ['a', 'b', 'c']) bridge.emit('mivo-event', { type: 'TaskAdded', task_id: id, kind: 'm3u8' });
    await new Promise((r) => setTimeout(r, 0));
    bridge.emit('mivo-event', { type: 'TaskCompleted', task_id: 'a', size: 10 });
    bridge.emit('mivo-event', { type: 'TaskFailed', task_id: 'b', code: 1, message: 'HTTP 404' });
    const skipped = {
      domain: 'Scheduler',
      kind: 'Skipped',
      code: 90002,
      message: 'the file was there already',
      retryable: false,
      requires_user_action: false,
      transient: false,
    };
    bridge.emit('mivo-event', {
      type: 'TaskFailed',
      task_id: 'c',
      code: 90002,
      message: skipped.message,
      error: skipped,
    });
    // A text that only says so is a failure like any other: the kind decides, not the words.
    bridge.emit('mivo-event', { type: 'TaskFailed', task_id: 'b', code: 1, message: 'skipped — file already exists' });
    expect(notified).toEqual(['done Clip', 'failed Clip', 'failed Clip']);
    expect(get(d.tasks).get('c')!.status).toBe('failed');
  });

  it('names a download that fails before its own name is known, never by the placeholder', async () => {
    backendAnswers();
    bridge.respond(mivo('list_tasks'), () => []);
    // The task's record answers only after the failure has arrived.
    let answer: (view: unknown) => void = () => {};
    bridge.respond(mivo('get_task'), () => new Promise((resolve) => (answer = resolve)));
    const names: (() => string)[] = [];
    const d = deps({
      notifier: { notifyCompleted: () => {}, notifyFailed: (n) => names.push(n as () => string), dispose() {} },
    });
    await runStartup(d);
    bridge.emit('mivo-event', { type: 'TaskAdded', task_id: 'x', kind: 'ytdlp' });
    bridge.emit('mivo-event', { type: 'TaskFailed', task_id: 'x', code: 1, message: 'HTTP Error 404' });
    expect(names).toHaveLength(1);
    expect(names[0]()).toBe('');
    answer({ id: 'x', name: '', url: 'http://127.0.0.1:9/missing/clip.mp4', status: 'Failed' });
    await new Promise((r) => setTimeout(r, 0));
    expect(names[0]()).toBe('127.0.0.1 · clip.mp4');
  });

  it('answers tray events and reports back-end faults; tear-down removes every listener', async () => {
    backendAnswers();
    bridge.respond(mivo('pause_all'), () => 2);
    bridge.respond(mivo('resume_all'), () => {
      throw 'core not initialized';
    });
    const started = await runStartup(deps());
    bridge.emit('tray://pause_all', null);
    bridge.emit('tray://resume_all', null);
    bridge.emit('mivo-error-report', { message: 'panic', context: 'a.cpp:1:2' });
    await new Promise((r) => setTimeout(r, 0));
    expect(commands()).toEqual(expect.arrayContaining(['pause_all', 'resume_all']));
    expect(order).toContain('report {"message":"panic","context":"a.cpp:1:2"}');
    bridge.respond('plugin:event|unlisten', () => null);
    await started.dispose();
    for (const event of ['mivo-event', 'mivo-error-report', 'tray://pause_all', 'tray://resume_all']) {
      expect(bridge.listenerCount(event)).toBe(0);
    }
  });
});
