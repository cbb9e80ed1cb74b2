import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppUpdate, UpdateProgress } from '$lib/ipc';
import {
  CHECK_AGE_MS,
  CHECK_INTERVAL_MS,
  INITIAL_UPDATER_STATE,
  LAST_CHECK_KEY,
  UP_TO_DATE_MS,
  createUpdater,
  type UpdaterDeps,
} from './updater';

const OFFER: AppUpdate = { rid: 3, version: '2.7.0', currentVersion: '2.6.1', date: null, body: 'Faster downloads' };

// A clock and timers the test moves by hand, and a storage map.
function world(overrides: Partial<UpdaterDeps> = {}) {
  let now = 1_700_000_000_000;
  const stored = new Map<string, string>();
  const logs: string[] = [];
  const deps: Partial<UpdaterDeps> = {
    check: vi.fn(async () => null),
    downloadAndInstall: vi.fn(async () => {}),
    restart: vi.fn(async () => {}),
    appVersion: vi.fn(async () => '2.6.1'),
    bundleType: vi.fn(async () => 'tree'),
    now: () => now,
    storage: () => ({ getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) }),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    log: (message) => void logs.push(message),
    ...overrides,
  };
  const updater = createUpdater(deps);
  return {
    updater,
    deps,
    stored,
    logs,
    state: () => get(updater),
    advance: async (ms: number) => {
      now += ms;
      await vi.advanceTimersByTimeAsync(ms);
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('checkForUpdate', () => {
  it('keeps an offer and stores the time of the check', async () => {
    const w = world({ check: vi.fn(async () => OFFER) });
    expect(await w.updater.checkForUpdate()).toBe(true);
    expect(w.state()).toMatchObject({
      checking: false,
      available: true,
      newVersion: '2.7.0',
      releaseNotes: 'Faster downloads',
    });
    expect(w.stored.get(LAST_CHECK_KEY)).toBe(String(1_700_000_000_000));
  });

  it('shows "up to date" for five seconds only after a manual check', async () => {
    for (const silent of [false, true]) {
      const w = world();
      expect(await w.updater.checkForUpdate(silent)).toBe(false);
      expect(w.state().upToDate).toBe(!silent);
      expect(w.stored.has(LAST_CHECK_KEY)).toBe(true);
      await w.advance(UP_TO_DATE_MS - 1);
      expect(w.state().upToDate).toBe(!silent);
      await w.advance(1);
      expect(w.state().upToDate).toBe(false);
    }
  });

  it('reports a failed manual check, keeps a silent one quiet, and stores no time', async () => {
    const cases: { silent: boolean; rejection: unknown; error: string | null }[] = [
      {
        silent: false,
        rejection: 'update check failed: http status 500 Internal Server Error',
        error: 'update check failed: http status 500 Internal Server Error',
      },
      { silent: false, rejection: new Error('network down'), error: 'network down' },
      { silent: false, rejection: {}, error: 'Unknown error' },
      { silent: false, rejection: '', error: 'Unknown error' },
      { silent: true, rejection: 'update check failed', error: null },
    ];
    for (const c of cases) {
      const w = world({ check: vi.fn(async () => Promise.reject(c.rejection)) });
      expect(await w.updater.checkForUpdate(c.silent)).toBe(false);
      expect(w.state()).toMatchObject({ checking: false, error: c.error, upToDate: false });
      expect(w.stored.has(LAST_CHECK_KEY)).toBe(false);
      expect(w.logs).toEqual(['Update check failed:']);
    }
  });

  it('refuses a second check while one or a download runs', async () => {
    let finish: (u: AppUpdate | null) => void = () => {};
    const w = world({ check: vi.fn(() => new Promise<AppUpdate | null>((r) => (finish = r))) });
    const first = w.updater.checkForUpdate();
    expect(w.state().checking).toBe(true);
    expect(await w.updater.checkForUpdate()).toBe(false);
    finish(OFFER);
    expect(await first).toBe(true);

    let endDownload: () => void = () => {};
    (w.deps.downloadAndInstall as ReturnType<typeof vi.fn>).mockImplementation(
      () => new Promise<void>((r) => (endDownload = r)),
    );
    const download = w.updater.downloadAndInstall();
    expect(await w.updater.checkForUpdate()).toBe(false);
    expect(w.deps.check).toHaveBeenCalledTimes(1);
    endDownload();
    await download;
  });
});

describe('initialize and the hourly timer', () => {
  it('with the automatic check off, asks nothing and starts no timer', async () => {
    const w = world();
    await w.updater.initialize(false);
    expect(w.state().currentVersion).toBe('2.6.1');
    await w.advance(3 * CHECK_INTERVAL_MS);
    expect(w.deps.check).not.toHaveBeenCalled();
    // The manual check still works.
    await w.updater.checkForUpdate();
    expect(w.deps.check).toHaveBeenCalledTimes(1);
  });

  it('checks silently at start whatever the stored time, then only once a day has passed', async () => {
    const w = world();
    w.stored.set(LAST_CHECK_KEY, String(1_700_000_000_000 - 60_000)); // a minute ago
    await w.updater.initialize(true);
    expect(w.deps.check).toHaveBeenCalledTimes(1);
    expect(w.state().upToDate).toBe(false);

    // The start-up check stored "now"; the next 23 hourly ticks find it too young.
    await w.advance(23 * CHECK_INTERVAL_MS);
    expect(w.deps.check).toHaveBeenCalledTimes(1);
    await w.advance(CHECK_INTERVAL_MS); // 24 hours old
    expect(w.deps.check).toHaveBeenCalledTimes(2);
    expect(w.state().upToDate).toBe(false); // silent
    w.updater.stopPeriodicCheck();
    await w.advance(48 * CHECK_INTERVAL_MS);
    expect(w.deps.check).toHaveBeenCalledTimes(2);
  });

  it('the gate reads the stored time: 23 hours old is skipped, 24 hours old runs, none runs', async () => {
    const cases = [
      { age: CHECK_AGE_MS - CHECK_INTERVAL_MS - 1, checks: false },
      { age: CHECK_AGE_MS - CHECK_INTERVAL_MS, checks: true },
      { age: null, checks: true },
    ];
    for (const c of cases) {
      const failing = vi.fn(async () => Promise.reject('offline')); // stores no time of its own
      const w = world({ check: failing });
      await w.updater.initialize(true);
      expect(failing).toHaveBeenCalledTimes(1);
      if (c.age === null) w.stored.delete(LAST_CHECK_KEY);
      else w.stored.set(LAST_CHECK_KEY, String(1_700_000_000_000 - c.age));
      await w.advance(CHECK_INTERVAL_MS); // the stored time is now one hour older
      expect(failing).toHaveBeenCalledTimes(c.checks ? 2 : 1);
      w.updater.stopPeriodicCheck();
    }
  });

  it('logs a version that cannot be read and goes on', async () => {
    const w = world({ appVersion: vi.fn(async () => Promise.reject('no app service')) });
    await w.updater.initialize(true);
    expect(w.logs).toContain('Failed to get app version:');
    expect(w.deps.check).toHaveBeenCalledTimes(1);
    w.updater.stopPeriodicCheck();
  });
});

describe('a build whose updates come with the system packages', () => {
  it('asks the updater nothing, starts no timer and shows no failure', async () => {
    for (const autoUpdateCheck of [true, false]) {
      const check = vi.fn(async () => Promise.reject('updates are disabled: no update signing key is configured'));
      const w = world({ check, bundleType: vi.fn(async () => 'system') });
      await w.updater.initialize(autoUpdateCheck);
      expect(w.state()).toMatchObject({ systemPackages: true, currentVersion: '2.6.1', checking: false, error: null });
      await w.advance(30 * CHECK_INTERVAL_MS);
      expect(await w.updater.checkForUpdate(false)).toBe(false);
      expect(check).not.toHaveBeenCalled();
      expect(w.state()).toMatchObject({ checking: false, error: null, upToDate: false, available: false });
      expect(w.logs).toEqual([]);
    }
  });

  it('is learnt by a manual check made before the start-up got there, which shows nothing failed', async () => {
    const bundleType = vi.fn(async () => 'system');
    const check = vi.fn(async () => Promise.reject('updates are disabled: no update signing key is configured'));
    const w = world({ bundleType, check });
    expect(await w.updater.checkForUpdate(false)).toBe(false);
    expect(w.state()).toMatchObject({ systemPackages: true, checking: false, error: null, upToDate: false });
    expect(await w.updater.checkForUpdate(false)).toBe(false);
    expect(check).toHaveBeenCalledTimes(1);
    expect(bundleType).toHaveBeenCalledOnce();
    expect(w.logs).toEqual([]);
  });

  it('a shell that cannot say keeps updating itself', async () => {
    const w = world({ bundleType: vi.fn(async () => Promise.reject('unknown command')) });
    await w.updater.initialize(true);
    expect(w.deps.check).toHaveBeenCalledTimes(1);
    expect(w.state().systemPackages).toBe(false);
    w.updater.stopPeriodicCheck();
  });
});

describe('downloadAndInstall', () => {
  async function offered(download: UpdaterDeps['downloadAndInstall']) {
    const w = world({ check: vi.fn(async () => OFFER), downloadAndInstall: vi.fn(download) });
    await w.updater.checkForUpdate();
    return w;
  }

  it('follows the progress events to the installed state', async () => {
    const seen: number[] = [];
    let w: Awaited<ReturnType<typeof offered>>;
    w = await offered(async (update, onProgress) => {
      expect(update).toEqual(OFFER);
      const events: UpdateProgress[] = [
        { event: 'Started', data: { contentLength: 400 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Progress', data: { chunkLength: 200 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Finished' },
      ];
      for (const e of events) {
        onProgress(e);
        seen.push(get(w.updater).downloadProgress);
        expect(get(w.updater).downloading).toBe(true);
      }
    });
    await w.updater.downloadAndInstall();
    expect(seen).toEqual([0, 0.25, 0.75, 1, 1]);
    expect(w.state()).toMatchObject({ downloading: false, downloaded: true, error: null, downloadProgress: 1 });
  });

  it('without a length stays at 0 until Finished', async () => {
    const seen: number[] = [];
    const w = await offered(async (_u, onProgress) => {
      onProgress({ event: 'Started', data: { contentLength: null } });
      onProgress({ event: 'Progress', data: { chunkLength: 5000 } });
      seen.push(get(w.updater).downloadProgress);
      onProgress({ event: 'Finished' });
      seen.push(get(w.updater).downloadProgress);
    });
    await w.updater.downloadAndInstall();
    expect(seen).toEqual([0, 1]);
  });

  it('a failure shows its text and leaves the offer in place', async () => {
    const w = await offered(async () => Promise.reject('signature check failed: key id mismatch'));
    await w.updater.downloadAndInstall();
    expect(w.state()).toMatchObject({
      downloading: false,
      downloaded: false,
      available: true,
      error: 'signature check failed: key id mismatch',
    });
    expect(w.logs).toContain('Update download failed:');
  });

  it('after dismiss there is nothing to install', async () => {
    const w = await offered(async () => {});
    w.updater.dismiss();
    expect(w.state()).toMatchObject({ available: false, newVersion: null, releaseNotes: null, error: null });
    await w.updater.downloadAndInstall();
    expect(w.state().error).toBe('No update available');
    expect(w.deps.downloadAndInstall).not.toHaveBeenCalled();
  });
});

describe('restartApp', () => {
  it('a failed restart says so', async () => {
    const w = world({ restart: vi.fn(async () => Promise.reject('exec failed')) });
    await w.updater.restartApp();
    expect(w.state().error).toBe('Failed to restart application');
    expect(w.logs).toEqual(['Failed to relaunch:']);
  });

  it('starts from the initial state', () => {
    expect(world().state()).toEqual(INITIAL_UPDATER_STATE);
  });
});
