import { writable } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MediaInfo } from '$lib/ipc';
import { setLocale, translate } from '$lib/i18n/translate.svelte';
import { en } from '$lib/i18n/tables/en';
import { resolveFailureText, resolveMedia } from './resolve';

const INFO = { title: 'Clip' } as MediaInfo;

afterEach(() => setLocale('en'));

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

  it('rejects with the text to show', async () => {
    setLocale('ko');
    const failing = (text: string) => vi.fn(async () => Promise.reject(text));
    await expect(
      resolveMedia('u', failing("execution error (code 3): stderr: yt-dlp is not installed: No module named 'yt_dlp'\n, stdout: "), writable(false))
    ).rejects.toBe(translate('addTask.ytdlpPreparing'));
    await expect(resolveMedia('u', failing('execution error (code 1): stderr: ERROR: Unsupported URL: u'), writable(false)))
      .rejects.toBe('execution error (code 1): stderr: ERROR: Unsupported URL: u');
  });
});

describe('resolveFailureText', () => {
  it.each([
    ["execution error (code 3): stderr: yt-dlp is not installed: No module named 'yt_dlp', stdout: ", true],
    ['Python bridge not initialized — call init_python first', true],
    ['setup error: Python environment not initialized', true],
    ['execution error (code 1): stderr: ERROR: [generic] Unable to download webpage: HTTP Error 404', false],
    ['timeout after 60 seconds', false]
  ])('%s shows the "still being prepared" text: %s', (raw, preparing) => {
    setLocale('ja');
    const shown = resolveFailureText(new Error(raw));
    if (preparing) {
      expect(shown).toBe(translate('addTask.ytdlpPreparing'));
      expect(shown).not.toContain('execution error');
      expect(shown).not.toBe(en['addTask.ytdlpPreparing']);
    } else {
      expect(shown).toBe(raw);
    }
  });
});
