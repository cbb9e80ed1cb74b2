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
  it('reads title and message from the payload, else the request name', () => {
    expect(
      consentFromEvent({ type: 'Request', id: '1', name: 'file_exists', payload: { title: '', message: 7 } }),
    ).toEqual({
      id: '1',
      name: 'file_exists',
      title: 'file_exists',
      message: '',
      payload: { title: '', message: 7 },
    });
  });

  it('answers in arrival order, each answer taking its request away first', async () => {
    enqueueConsent(consentFromEvent({ id: 'a', name: 'x', payload: {} }));
    enqueueConsent(consentFromEvent({ id: 'b', name: 'y', payload: {} }));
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
    enqueueConsent(consentFromEvent({ id: 'a', name: 'browser_download_confirm', payload: {} }));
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
