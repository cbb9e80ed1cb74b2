// The back end's questions to the user, answered one at a time in arrival order.
import { get, writable } from 'svelte/store';
import { coreClient, type CoreClient, type CoreEventOf } from '$lib/ipc';

export interface ConsentRequest {
  id: string;
  name: string;
  title: string;
  message: string;
  payload: Record<string, unknown> | null;
}

export const consentRequests = writable<ConsentRequest[]>([]);

/** A short notice for the user about the last answer (an expired request); empty when none. */
export const consentNotice = writable('');

/** Builds the queue entry of a "Request" event. */
export function consentFromEvent(event: Omit<CoreEventOf<'Request'>, 'type'> & { type?: 'Request' }): ConsentRequest {
  // The payload is any value the asking side chose; only an object carries a title and a message.
  const payload = isRecord(event.payload) ? event.payload : null;
  const title = typeof payload?.title === 'string' && payload.title !== '' ? payload.title : event.name;
  return {
    id: event.id,
    name: event.name,
    title,
    message: typeof payload?.message === 'string' ? payload.message : '',
    payload,
  };
}

export function enqueueConsent(request: ConsentRequest): void {
  consentRequests.update((queue) => [...queue, request]);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export interface ConsentAnswerOptions {
  client?: CoreClient;
  /** The text shown when the back end no longer waits for this answer. */
  expiredText?: () => string;
}

/**
 * Takes the request out of the queue at once, then sends the answer. The back end answers false when
 * it has already given up waiting; the user is then told that the request expired, since nothing will
 * start. A failing call is not reported: the request is gone either way.
 */
export async function respondConsentWith(
  id: string,
  payload: Record<string, unknown>,
  { client = coreClient, expiredText }: ConsentAnswerOptions = {},
): Promise<boolean> {
  consentRequests.update((queue) => queue.filter((request) => request.id !== id));
  try {
    const accepted = await client.respondEvent(id, payload);
    if (accepted === false && expiredText) consentNotice.set(expiredText());
    return accepted !== false;
  } catch (error) {
    console.warn('[consent] respond_event failed:', error);
    return false;
  }
}

export function respondConsent(id: string, accepted: boolean, options: ConsentAnswerOptions = {}): Promise<boolean> {
  return respondConsentWith(id, { accepted }, options);
}

/** The request on screen, if any. */
export function currentConsent(): ConsentRequest | undefined {
  return get(consentRequests)[0];
}
