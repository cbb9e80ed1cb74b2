import { describe, expect, it, vi } from 'vitest';
import type { FfmpegInstalled, FfmpegStatus, PythonInitResult, UpdateCheckResult } from '$lib/ipc/types';
import { BUNDLE_ID, createToolStatus, ffmpegVersionNumber, ytdlpText } from './tools.svelte';

type Answer<T> = T | Error;

interface Script {
  check?: Answer<Partial<UpdateCheckResult>>;
  runtime?: Answer<Partial<PythonInitResult>>;
  status?: Answer<FfmpegStatus>[];
  install?: Answer<FfmpegInstalled>;
}

/** The status of ffmpeg as the back end answers it: nothing found, unless `found` says otherwise. */
const ffmpeg = (found: Partial<FfmpegStatus> = {}): FfmpegStatus => ({
  installable: false,
  installed: false,
  path: null,
  system: false,
  version: null,
  ...found,
});

const settle = () => new Promise((r) => setTimeout(r, 0));
const answer = <T>(a: Answer<T> | undefined) => (a instanceof Error ? Promise.reject(a) : Promise.resolve(a as T));

function client(script: Script) {
  const statuses = [...(script.status ?? [])];
  return {
    checkYtdlpUpdate: vi.fn((_: string) => answer(script.check as UpdateCheckResult)),
    initPython: vi.fn((_: string, __?: string | null) => answer(script.runtime as PythonInitResult)),
    ffmpegStatus: vi.fn(() => answer(statuses.length > 1 ? statuses.shift() : statuses[0])),
    installFfmpeg: vi.fn(() => answer(script.install)),
  };
}

const offline = new Error("fetch update.json: Couldn't connect to server");

describe('the yt-dlp version text', () => {
  const cases: { name: string; script: Script; text: string; askedRuntime: boolean }[] = [
    {
      name: 'the installed version from the update check',
      script: { check: { installed_version: '2025.10.22' } },
      text: '2025.10.22',
      askedRuntime: false,
    },
    {
      name: 'nothing installed (null)',
      script: { check: { installed_version: null } },
      text: 'settings.about.notInstalled',
      askedRuntime: false,
    },
    {
      name: 'nothing installed (empty)',
      script: { check: { installed_version: '' } },
      text: 'settings.about.notInstalled',
      askedRuntime: false,
    },
    {
      name: 'offline: the installed runtime answers',
      script: { check: offline, runtime: { ytdlp_version: '2025.09.01' } },
      text: '2025.09.01',
      askedRuntime: true,
    },
    {
      name: 'offline and nothing installed',
      script: { check: offline, runtime: { ytdlp_version: null } },
      text: 'settings.about.notInstalled',
      askedRuntime: true,
    },
    {
      name: 'offline and the runtime fails too',
      script: { check: offline, runtime: new Error('cannot find data directory') },
      text: 'settings.about.unknown',
      askedRuntime: true,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const backend = client({ ...c.script, status: [ffmpeg()] });
      const tools = createToolStatus(backend);
      expect(tools.ytdlpVersion).toBe('');
      tools.refresh();
      await settle();
      await settle();
      expect(tools.ytdlpVersion).toBe(c.text);
      expect(backend.checkYtdlpUpdate).toHaveBeenCalledWith(BUNDLE_ID);
      // The fallback never lays the runtime out again: no resources folder is passed.
      if (c.askedRuntime) expect(backend.initPython).toHaveBeenCalledWith(BUNDLE_ID, null);
      else expect(backend.initPython).not.toHaveBeenCalled();
    });
  }

  it('refresh starts both queries without waiting for either', () => {
    const backend = client({
      check: { installed_version: '1' },
      status: [ffmpeg()],
    });
    createToolStatus(backend).refresh();
    expect(backend.checkYtdlpUpdate).toHaveBeenCalledTimes(1);
    expect(backend.ffmpegStatus).toHaveBeenCalledTimes(1);
  });
});

describe('FFmpeg', () => {
  it('takes installed and version; a missing version is empty; a failure changes nothing', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const tools = createToolStatus(
      client({
        check: { installed_version: '1' },
        status: [ffmpeg({ installed: true, path: '/x/ffmpeg', version: 'ffmpeg version 5.1.6' })],
      }),
    );
    tools.refresh();
    await settle();
    expect([tools.ffmpegInstalled, tools.ffmpegVersion]).toEqual([true, 'ffmpeg version 5.1.6']);

    const bare = createToolStatus(
      client({
        check: { installed_version: '1' },
        status: [ffmpeg({ installed: true, path: '/x/ffmpeg', version: null })],
      }),
    );
    bare.refresh();
    await settle();
    expect([bare.ffmpegInstalled, bare.ffmpegVersion]).toEqual([true, '']);

    const failing = createToolStatus(
      client({ check: { installed_version: '1' }, status: [new Error('boom') as never] }),
    );
    failing.refresh();
    await settle();
    expect([failing.ffmpegInstalled, failing.ffmpegVersion]).toEqual([false, '']);
  });

  it('installs, then reads the status again; installing is set only meanwhile', async () => {
    const backend = client({
      check: { installed_version: '1' },
      status: [ffmpeg(), ffmpeg({ installed: true, path: '/s/bin/ffmpeg', version: 'ffmpeg version 6.0' })],
      install: { installed: true, path: '/s/bin/ffmpeg' },
    });
    const tools = createToolStatus(backend);
    tools.refresh();
    await settle();
    expect(tools.ffmpegInstalled).toBe(false);
    const running = tools.installFfmpeg();
    expect(tools.installing).toBe(true);
    // A second press while it runs starts nothing.
    await tools.installFfmpeg();
    await running;
    expect(backend.installFfmpeg).toHaveBeenCalledTimes(1);
    expect([tools.installing, tools.ffmpegInstalled, tools.ffmpegVersion]).toEqual([false, true, 'ffmpeg version 6.0']);
  });

  it('a failed installation only reaches the console and leaves the button usable', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const backend = client({
      status: [ffmpeg()],
      install: new Error('download ffmpeg: HTTP 404'),
    });
    const tools = createToolStatus(backend);
    await tools.installFfmpeg();
    expect(logged).toHaveBeenCalledWith(
      'ffmpeg install failed:',
      expect.objectContaining({ message: 'download ffmpeg: HTTP 404' }),
    );
    expect([tools.installing, tools.ffmpegInstalled]).toEqual([false, false]);
    expect(backend.ffmpegStatus).not.toHaveBeenCalled();
  });
});

describe('the versions as About shows them', () => {
  it.each([
    ['ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers', '5.1.8-0+deb12u1'],
    ['ffmpeg version n7.1 Copyright (c) 2000-2024 the FFmpeg developers', 'n7.1'],
    ['  ffmpeg version 6.0\n', '6.0'],
    ['a build that says something else', 'a build that says something else'],
    ['', ''],
  ])('ffmpeg: %j gives %j', (line, shown) => expect(ffmpegVersionNumber(line)).toBe(shown));

  it.each([
    ['2025.10.22', '2025.10.22'],
    ['settings.about.notInstalled', '[settings.about.notInstalled]'],
    ['settings.about.unknown', '[settings.about.unknown]'],
  ])('yt-dlp: %j reads %j', (version, shown) => expect(ytdlpText(version, (key) => `[${key}]`)).toBe(shown));
});
