import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { convertFileSrc, listen } from './bridge';
import {
  checkForAppUpdate,
  downloadAndInstallUpdate,
  getAppVersion,
  getBundleType,
  isNotificationPermissionGranted,
  notify,
  openDialog,
  requestNotificationPermission,
  resolveAppDataDir,
  resolveDocumentDir,
  resolveDownloadDir,
  resolveResourcePath,
  restartApp,
  shellOpen,
  type UpdateProgress,
} from './framework';
import { installMockBridge, removeMockBridge, type MockBridge } from './mock-bridge';

let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge();
});

afterEach(() => {
  removeMockBridge();
});

// [label, call, command, argument object sent, answer given, what the wrapper hands back]
type Row = [string, () => Promise<unknown>, string, Record<string, unknown>, unknown, unknown];
const SENT: Row[] = [
  [
    'app data directory',
    resolveAppDataDir,
    'plugin:path|resolve_directory',
    { directory: 'AppData' },
    '/home/u/.local/share/app.corvalent.mivo',
    '/home/u/.local/share/app.corvalent.mivo',
  ],
  [
    'documents directory',
    resolveDocumentDir,
    'plugin:path|resolve_directory',
    { directory: 'Document' },
    '/home/u/Documents',
    '/home/u/Documents',
  ],
  [
    'downloads directory',
    resolveDownloadDir,
    'plugin:path|resolve_directory',
    { directory: 'Download' },
    '/home/u/Downloads',
    '/home/u/Downloads',
  ],
  [
    'resource path',
    () => resolveResourcePath('extension.zip'),
    'plugin:path|resolve_directory',
    { directory: 'Resource', path: 'extension.zip' },
    '/usr/share/mivo/extension.zip',
    '/usr/share/mivo/extension.zip',
  ],
  [
    'folder dialog',
    () => openDialog({ directory: true, multiple: false, title: 'Pick' }),
    'plugin:dialog|open',
    { options: { directory: true, multiple: false, title: 'Pick' } },
    '/home/u/Videos',
    '/home/u/Videos',
  ],
  [
    'cancelled dialog',
    () => openDialog({ directory: true, defaultPath: '/home/u' }),
    'plugin:dialog|open',
    { options: { directory: true, defaultPath: '/home/u' } },
    null,
    null,
  ],
  ['application version', getAppVersion, 'plugin:app|version', {}, '2.6.1', '2.6.1'],
  ['how updates come', getBundleType, 'plugin:app|bundle_type', {}, 'system', 'system'],
  ['update check with nothing offered', checkForAppUpdate, 'plugin:updater|check', {}, null, null],
  ['restart', restartApp, 'plugin:process|restart', {}, null, undefined],
  [
    'shell open',
    () => shellOpen('/home/u/Downloads/a.mp4'),
    'plugin:shell|open',
    { path: '/home/u/Downloads/a.mp4' },
    null,
    undefined,
  ],
  [
    'notification',
    () => notify('Download Complete', 'a.mp4'),
    'plugin:notification|notify',
    { options: { title: 'Download Complete', body: 'a.mp4' } },
    null,
    undefined,
  ],
  [
    'notification permission request',
    requestNotificationPermission,
    'plugin:notification|request_permission',
    {},
    'granted',
    'granted',
  ],
  [
    'notification permission state',
    isNotificationPermissionGranted,
    'plugin:notification|is_permission_granted',
    {},
    null,
    null,
  ],
];

describe('framework services', () => {
  it.each(SENT)('%s', async (_label, call, command, args, answer, handedBack) => {
    bridge.respond(command, () => answer);

    await expect(call()).resolves.toStrictEqual(handedBack);

    expect(bridge.calls).toStrictEqual([{ cmd: command, args }]);
  });

  it('a refused service call rejects with its text', async () => {
    bridge.respond('plugin:shell|open', () => {
      throw 'Not allowed to open path ftp://x';
    });

    await expect(shellOpen('ftp://x')).rejects.toBe('Not allowed to open path ftp://x');
  });

  it('listen hands events through and its remover unlistens once', async () => {
    const payloads: unknown[] = [];
    const unlisten = await listen('tray://pause_all', (e) => payloads.push(e));

    bridge.emit('tray://pause_all', null);
    await unlisten();
    await unlisten();
    bridge.emit('tray://pause_all', null);

    expect(payloads).toEqual([{ event: 'tray://pause_all', payload: null }]);
    expect(bridge.unlistens).toEqual([{ event: 'tray://pause_all', id: 1 }]);
  });

  it('convertFileSrc uses the shell and falls back to the asset address without it', () => {
    expect(convertFileSrc('/data/thumbnails/a b.jpg')).toBe('asset://localhost/%2Fdata%2Fthumbnails%2Fa%20b.jpg');
    removeMockBridge();
    expect(convertFileSrc('/x/y.png')).toBe('asset://localhost/%2Fx%2Fy.png');
  });
});

describe('update download', () => {
  const update = { rid: 7, version: '2.7.0', currentVersion: '2.6.1', date: null, body: 'Notes' };

  it('reports progress from its own event channel and stops listening at the end', async () => {
    const progress: UpdateProgress[] = [];
    bridge.respond('plugin:updater|download_and_install', (args) => {
      const channel = args.onEvent as string;
      bridge.emit(channel, { event: 'Started', data: { contentLength: 100 } });
      bridge.emit(channel, { event: 'Progress', data: { chunkLength: 60 } });
      bridge.emit(channel, { event: 'Progress', data: { chunkLength: 40 } });
      bridge.emit(channel, { event: 'Finished' });
      return null;
    });

    await downloadAndInstallUpdate(update, (p) => progress.push(p));

    expect(progress.map((p) => p.event)).toEqual(['Started', 'Progress', 'Progress', 'Finished']);
    const call = bridge.calls[0];
    expect(call.cmd).toBe('plugin:updater|download_and_install');
    expect(call.args.rid).toBe(7);
    expect(call.args.onEvent).toMatch(/^updater:\/\/progress\//);
    expect(bridge.listenerCount(call.args.onEvent as string)).toBe(0);
  });

  it('stops listening when the installation fails, and passes the failure on', async () => {
    bridge.respond('plugin:updater|download_and_install', () => {
      throw 'signature mismatch';
    });

    await expect(downloadAndInstallUpdate(update, () => {})).rejects.toBe('signature mismatch');

    expect(bridge.listenerCount(bridge.calls[0].args.onEvent as string)).toBe(0);
  });

  it('two downloads use different channels', async () => {
    bridge.respond('plugin:updater|download_and_install', () => null);

    await downloadAndInstallUpdate(update, () => {});
    await downloadAndInstallUpdate(update, () => {});

    expect(bridge.calls[0].args.onEvent).not.toBe(bridge.calls[1].args.onEvent);
  });
});
