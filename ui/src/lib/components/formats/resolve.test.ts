import { writable } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import type { MediaInfo } from '$lib/ipc';
import { CommandFailure } from '$lib/ipc/bridge';
import { resolveMedia } from './resolve';

const INFO = { title: 'Clip' } as MediaInfo;

describe('resolveMedia', () => {
  it('waits while the start-up prepares yt-dlp, then asks once', async () => {
    const preparing = writable(true);
    const resolve = vi.fn(async () => INFO);
    let settled = false;
    const answer = resolveMedia('https://v.example/watch', resolve, preparing).then((info) => {
      settled = true;
      return info;
    });
    await new Promise((r) => setTimeout(r, 20));
    expect(resolve).not.toHaveBeenCalled();
    expect(settled).toBe(false);
    preparing.set(false);
    expect(await answer).toBe(INFO);
    expect(resolve).toHaveBeenCalledOnce();
    expect(resolve).toHaveBeenCalledWith('https://v.example/watch');
  });

  it('asks at once when nothing is being prepared', async () => {
    const resolve = vi.fn(async () => INFO);
    expect(await resolveMedia('u', resolve, writable(false))).toBe(INFO);
  });

  it("rejects with the failure's text, whatever form it came in", async () => {
    const failing = (error: unknown) => vi.fn(async () => Promise.reject(error));
    await expect(
      resolveMedia('u', failing('execution error (code 1): stderr: ERROR: Unsupported URL: u'), writable(false)),
    ).rejects.toBe('execution error (code 1): stderr: ERROR: Unsupported URL: u');
    await expect(resolveMedia('u', failing(new Error('boom')), writable(false))).rejects.toBe('boom');
  });

  it("rejects with the failure's report when the engine gave it a kind", async () => {
    const report = {
      domain: 'Manifest',
      kind: 'NoMedia',
      code: 40001,
      message: 'ERROR: Unsupported URL: u',
      retryable: false,
      requires_user_action: false,
      transient: false,
    };
    const failing = vi.fn(async () => Promise.reject(new CommandFailure(report)));
    await expect(resolveMedia('u', failing, writable(false))).rejects.toBe(report);
  });
});
