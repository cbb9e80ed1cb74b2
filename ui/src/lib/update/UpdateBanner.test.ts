// @vitest-environment jsdom
import { flushSync, tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppUpdate, UpdateProgress } from '$lib/ipc';
import UpdateBanner from './UpdateBanner.svelte';
import { createUpdater } from './updater';
import { Stage } from '$lib/testing/stage';

const OFFER: AppUpdate = { rid: 1, version: '2.7.0', currentVersion: '2.6.1', date: null, body: 'Faster downloads' };

let stage: Stage;

beforeEach(() => {
  stage = new Stage();
});
afterEach(() => {
  stage.remove();
});

const block = (name: string) => stage.target.querySelector(`[data-update="${name}"]`) as HTMLElement | null;
const shown = () => ['available', 'downloading', 'ready', 'error'].filter((name) => block(name) !== null);

function render(updater: ReturnType<typeof createUpdater>) {
  stage.show(UpdateBanner, { updater });
}

describe('UpdateBanner', () => {
  it('walks from the offer through the progress to "Restart Now"', async () => {
    let progress: (p: UpdateProgress) => void = () => {};
    let finish: () => void = () => {};
    const restart = vi.fn(async () => {});
    const updater = createUpdater({
      check: async () => OFFER,
      downloadAndInstall: (_u, onProgress) => {
        progress = onProgress;
        return new Promise<void>((r) => (finish = r));
      },
      restart,
    });
    render(updater);
    expect(shown()).toEqual([]);

    await updater.checkForUpdate();
    flushSync();
    expect(shown()).toEqual(['available']);
    expect(block('available')!.textContent).toContain('New version available: 2.7.0');
    expect(block('notes')!.textContent).toBe('Faster downloads');

    (block('now') as HTMLButtonElement).click();
    await tick();
    expect(shown()).toEqual(['downloading']);
    expect(block('downloading')!.textContent).toContain('Downloading update...');
    progress({ event: 'Started', data: { contentLength: 3 } });
    progress({ event: 'Progress', data: { chunkLength: 2 } });
    flushSync();
    expect(block('percent')!.textContent).toBe('67%');
    expect(block('bar')!.style.width).toBe('67%');

    progress({ event: 'Finished' });
    finish();
    await vi.waitFor(() => expect(shown()).toEqual(['ready']));
    expect(block('ready')!.textContent).toContain('Update downloaded! Restart to apply.');
    (block('restart') as HTMLButtonElement).click();
    expect(restart).toHaveBeenCalledTimes(1);
  });

  it('shows a failure in red and "Dismiss" clears it with the offer', async () => {
    const updater = createUpdater({
      check: async () => OFFER,
      downloadAndInstall: async () => Promise.reject('download failed: http status 503 Service Unavailable'),
      log: () => {},
    });
    render(updater);
    await updater.checkForUpdate();
    await updater.downloadAndInstall();
    flushSync();
    // The offer stays, so "Update Now" can be pressed again.
    expect(shown()).toEqual(['available', 'error']);
    expect(block('message')!.textContent).toBe('Update failed: download failed: http status 503 Service Unavailable');
    (block('dismiss') as HTMLButtonElement).click();
    flushSync();
    expect(shown()).toEqual([]);
  });

  it('"Later" hides the offer', async () => {
    const updater = createUpdater({ check: async () => OFFER });
    render(updater);
    await updater.checkForUpdate();
    flushSync();
    (block('later') as HTMLButtonElement).click();
    flushSync();
    expect(shown()).toEqual([]);
  });
});
