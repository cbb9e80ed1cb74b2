import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  consentFromEvent,
  consentNotice,
  consentRequests,
  enqueueConsent,
  respondConsent,
  respondConsentWith,
} from './consent';
import type { Prompt } from '$lib/ipc';

function client(answer: boolean | Error) {
  const sent: [string, unknown][] = [];
  return {
    sent,
    respondEvent: vi.fn(async (id: string, payload: unknown) => {
      // The request has left the queue before the answer goes out.
      expect(get(consentRequests).some((r) => r.id === id)).toBe(false);
      sent.push([id, payload]);
      if (answer instanceof Error) throw answer.message;
      return answer;
    }),
  };
}

beforeEach(() => {
  consentRequests.set([]);
  consentNotice.set('');
});

describe('consent queue', () => {
  const install: Prompt = {
    name: 'ffmpeg_install',
    payload: { title: 'Install FFmpeg', message: 'FFmpeg is required.', url: 'https://f/' },
  };
  const folder: Prompt = { name: 'folder_permission', payload: { path: '/d/x.bin' } };
  const untitled: Prompt = {
    name: 'file_exists',
    payload: { title: '', message: 'It exists', filename: 'a.mp4', file_size: 1, file_created: '' },
  };

  it.each([
    ['a payload with a title and a message', install, 'Install FFmpeg', 'FFmpeg is required.'],
    ['a payload without either', folder, 'folder_permission', ''],
    ['an empty title', untitled, 'file_exists', 'It exists'],
  ])('reads title and message from %s, else the request name', (_case, prompt, title, message) => {
    expect(consentFromEvent({ type: 'Request', id: '1', ...prompt })).toEqual({ id: '1', ...prompt, title, message });
  });

  it('answers in arrival order, each answer taking its request away first', async () => {
    enqueueConsent(consentFromEvent({ id: 'a', ...install }));
    enqueueConsent(consentFromEvent({ id: 'b', ...folder }));
    const backend = client(true);
    await respondConsent('a', true, { client: backend as never });
    expect(get(consentRequests).map((r) => r.id)).toEqual(['b']);
    await respondConsentWith('b', { accepted: true, filename: 'f' }, { client: backend as never });
    expect(backend.sent).toEqual([
      ['a', { accepted: true }],
      ['b', { accepted: true, filename: 'f' }],
    ]);
    expect(get(consentNotice)).toBe('');
  });

  it.each([
    ['the back end no longer waits', false, 'expired'],
    ['the call fails', new Error('core not initialized'), ''],
  ])('when %s the request is gone all the same', async (_name, answer, notice) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    enqueueConsent(consentFromEvent({ id: 'a', ...install }));
    const ok = await respondConsentWith(
      'a',
      { accepted: true },
      { client: client(answer) as never, expiredText: () => 'expired' },
    );
    expect(ok).toBe(false);
    expect(get(consentRequests)).toEqual([]);
    expect(get(consentNotice)).toBe(notice);
  });
});
