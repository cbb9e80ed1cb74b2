// The back end's questions to the user, answered one at a time in arrival order.
import { get, writable } from 'svelte/store';
import { coreClient, type CoreClient, type Prompt } from '$lib/ipc';

/** A question of the back end: its request id, its name and the payload that name carries. */
export type AskedPrompt = { id: string } & Prompt;

/** A question in the queue, with the title and message the dialog shows. */
export type ConsentRequest = AskedPrompt & { title: string; message: string };

export const consentRequests = writable<ConsentRequest[]>([]);

/** A short notice for the user about the last answer (an expired request); empty when none. */
export const consentNotice = writable('');

/** Builds the queue entry of a "Request" event: a payload without a title is titled by its name. */
export function consentFromEvent(event: AskedPrompt & { type?: 'Request' }): ConsentRequest {
  const { type: _type, ...asked } = event;
  const { payload } = asked;
  const title = 'title' in payload && payload.title !== '' ? payload.title : asked.name;
  const message = 'message' in payload ? payload.message : '';
  return { ...asked, title, message };
}

export function enqueueConsent(request: ConsentRequest): void {
  consentRequests.update((queue) => [...queue, request]);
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
