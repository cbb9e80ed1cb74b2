// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import type { DiagnosticPack } from '$lib/ipc/types';
import { initErrorReporting, resetErrorReportingForTest, type ReportingClient } from '$lib/reporting/reporting';
import { feedbackDraft } from '$lib/stores/flags';
import FeedbackPage from './FeedbackPage.svelte';
import { Stage, settle } from '$lib/testing/stage';

let bridge: MockBridge;
let stage: Stage;
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === 'plugin:mivo|' + cmd).map((c) => c.args);

function pack(id: string, fields: Partial<DiagnosticPack> = {}): DiagnosticPack {
  return {
    id,
    created_at: 1_800_000_000,
    platform: '127.0.0.1',
    url: `http://127.0.0.1/${id}.bin`,
    error_domain: 'Http',
    error_kind: 'Status',
    error_code: 20403,
    error_message: 'http status 403 Forbidden',
    http_status: 403,
    engine: 'direct',
    os_type: 'linux',
    headers_json: '{"Referer":"[len:22]"}',
    ...fields,
  };
}

/** The service's answers, one per report, in order; `true` accepts, a text refuses with it. */
let answers: (true | string)[];
let delivered: { name: string; message: string }[];
const answerInTurn: ReportingClient['sendFeedback'] = async (f) => {
  delivered.push(f);
  const answer = answers.shift() ?? true;
  if (answer !== true) throw new Error(answer);
};
const client: ReportingClient = { init: () => {}, captureBackendError: () => {}, sendFeedback: answerInTurn };

let stored: DiagnosticPack[];
beforeEach(async () => {
  bridge = installMockBridge();
  stored = [];
  answers = [];
  delivered = [];
  client.sendFeedback = answerInTurn;
  bridge.respond('plugin:mivo|list_diagnostic_packs', () => stored);
  bridge.respond('plugin:mivo|delete_diagnostic_pack', ({ id }) => {
    stored = stored.filter((p) => p.id !== id);
    return null;
  });
  await initErrorReporting({
    dsn: 'http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1',
    client,
    appVersion: async () => '2.6.1',
  });
  stage = new Stage();
});

afterEach(() => {
  stage.remove();
  removeMockBridge();
  resetErrorReportingForTest();
  feedbackDraft.set('');
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function open() {
  stage.show(FeedbackPage);
  await settle();
}

const type = (text: string) => stage.type('#feedback-message', text);

const sendButton = () => stage.find<HTMLButtonElement>('[data-action="send"]')!;
const rows = () => stage.all('[data-pack]').map((row) => row.getAttribute('data-pack'));

describe('FeedbackPage form', () => {
  it('takes a pending draft with its line breaks as a bug report and empties the draft', async () => {
    const draft = '[Download Error]\nTask: a.mp4\nURL: http://127.0.0.1/a\n\nhttp status 403 Forbidden';
    feedbackDraft.set(draft);
    await open();
    expect(stage.find<HTMLTextAreaElement>('#feedback-message')!.value).toBe(draft);
    expect(stage.find<HTMLSelectElement>('#feedback-category')!.value).toBe('bug');
    expect(get(feedbackDraft)).toBe('');
    await stage.press('[data-action="send"]');
    expect(delivered).toEqual([{ name: 'Anonymous', message: `[bug] ${draft}` }]);
  });

  it('keeps Send disabled for a blank message and sends nothing', async () => {
    await open();
    expect(sendButton().disabled).toBe(true);
    type('  \n  ');
    expect(sendButton().disabled).toBe(true);
    stage.find('[data-feedback-form]')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle();
    expect(delivered).toEqual([]);
  });

  it('sends the chosen category with the text as typed, thanks for 4 s and keeps the category', async () => {
    await open();
    const select = stage.find<HTMLSelectElement>('#feedback-category')!;
    select.value = 'suggestion';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    type('  more themes  ');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    sendButton().click();
    flushSync();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(delivered).toEqual([{ name: 'Anonymous', message: '[suggestion]   more themes  ' }]);
    expect(stage.find('[data-notice="sent"]')?.textContent).toBe('Thanks for your feedback!');
    expect(stage.find<HTMLTextAreaElement>('#feedback-message')!.value).toBe('');
    expect(select.value).toBe('suggestion');
    await vi.advanceTimersByTimeAsync(3990);
    flushSync();
    expect(stage.find('[data-notice="sent"]')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(20);
    flushSync();
    expect(stage.find('[data-notice="sent"]')).toBeNull();
  });

  it('a report the service refused says so and keeps the text for another try', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    answers = ['Unable to send feedback'];
    await open();
    type('it crashed');
    await stage.press('[data-action="send"]');
    expect(stage.find('[data-notice="sent"]')).toBeNull();
    expect(stage.find('[data-send-failure]')?.textContent).toBe('Your feedback could not be sent. Please try again.');
    expect(stage.find<HTMLTextAreaElement>('#feedback-message')!.value).toBe('it crashed');
    await stage.press('[data-action="send"]');
    expect(delivered.map((d) => d.message)).toEqual(['[bug] it crashed', '[bug] it crashed']);
    expect(stage.find('[data-notice="sent"]')).not.toBeNull();
    expect(stage.find('[data-send-failure]')).toBeNull();
  });
});

describe('FeedbackPage in a build without a service address', () => {
  beforeEach(async () => {
    resetErrorReportingForTest();
    await initErrorReporting({ dsn: '', client, appVersion: async () => '2.6.1' });
  });

  it('offers neither Send nor Upload Report, and says once why instead of inviting a retry', async () => {
    stored = [pack('a')];
    await open();
    type('it crashed');
    expect(sendButton().disabled).toBe(true);
    expect(stage.find('[data-feedback-form] [data-notice="not-configured"]')?.textContent).toBe(
      'Sending is not set up in this build.',
    );
    await stage.press('[data-action="send"]');
    expect(stage.find('[data-send-failure]')).toBeNull();
    await stage.press('[data-pack="a"] [data-action="review"]');
    const upload = stage.find<HTMLButtonElement>('[data-dialog="diagnostic-review"] [data-action="upload"]')!;
    expect(upload.disabled).toBe(true);
    expect(stage.find('[data-dialog="diagnostic-review"] [data-notice="not-configured"]')?.textContent).toBe(
      'Sending is not set up in this build.',
    );
    await stage.press('[data-dialog="diagnostic-review"] [data-action="upload"]');
    expect(stage.find('[data-upload-failure]')).toBeNull();
    expect(delivered).toEqual([]);
    expect(callsOf('delete_diagnostic_pack')).toEqual([]);
  });
});

describe('FeedbackPage diagnostic packs', () => {
  it('shows no anomaly block without packs, nor when the list cannot be read', async () => {
    await open();
    expect(stage.find('[data-anomaly]')).toBeNull();
    stage.clear();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.respond('plugin:mivo|list_diagnostic_packs', () => Promise.reject('core not initialized'));
    await open();
    expect(stage.find('[data-anomaly]')).toBeNull();
    expect(stage.find('[data-feedback-form]')).not.toBeNull();
  });

  it('lists each pack with its platform, kind and HTTP status; a status of 0 shows no HTTP in the row', async () => {
    stored = [
      pack('a'),
      pack('b', { http_status: 0, platform: 'unknown', error_domain: 'Network', error_kind: 'Timeout' }),
      pack('c', { http_status: null, error_domain: 'Network', error_kind: 'CannotConnect' }),
    ];
    await open();
    expect(stage.find('[data-subtitle]')!.textContent!.trim()).toBe(
      '3 diagnostic report(s) from recent download failures. Uploading helps us improve.',
    );
    expect(rows()).toEqual(['a', 'b', 'c']);
    const row = (id: string) => stage.find(`[data-pack="${id}"]`)!;
    expect(row('a').querySelector('[data-http]')?.textContent).toBe('HTTP 403');
    expect(row('b').querySelector('[data-platform]')?.textContent).toBe('unknown');
    // The kind is named in the interface's language; one without a name of its own reads as a failure.
    expect(row('a').querySelector('[data-kind]')?.textContent).toBe('Refused by the server');
    expect(row('b').querySelector('[data-kind]')?.textContent).toBe('Timed out');
    expect(row('c').querySelector('[data-kind]')?.textContent).toBe('Download failure');
    expect(row('b').textContent).not.toContain('HTTP');
    expect(row('c').textContent).not.toContain('HTTP');
    expect(row('a').querySelector('[data-created]')?.textContent).toBe(new Date(1_800_000_000_000).toLocaleString());
  });

  it('the review dialog shows every field, the header lines, and HTTP for a status of 0', async () => {
    stored = [pack('z', { http_status: 0, headers_json: '{"Cookie":"[len:12]","Referer":"[len:22]"}' })];
    await open();
    await stage.press('[data-pack="z"] [data-action="review"]');
    const field = (name: string) => stage.find(`[data-field="${name}"]`)?.textContent;
    expect(field('platform')).toBe('127.0.0.1');
    expect(field('url')).toBe('http://127.0.0.1/z.bin');
    expect(field('engine')).toBe('direct');
    expect(field('error')?.replace(/\s+/g, ' ').trim()).toBe('Refused by the server Http/Status (20403)');
    expect(field('http')).toBe('0');
    expect(field('message')).toBe('http status 403 Forbidden');
    expect(field('os')).toBe('linux');
    expect(stage.all('[data-header]').map((h) => h.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      'Cookie: [len:12]',
      'Referer: [len:22]',
    ]);
    await stage.press('[data-action="cancel"]');
    expect(stage.find('[data-dialog="diagnostic-review"]')).toBeNull();
    expect(delivered).toEqual([]);
    expect(callsOf('delete_diagnostic_pack')).toEqual([]);
  });

  it.each([
    [
      'no status and unreadable headers: no HTTP line, the headers heading without lines',
      { http_status: null, headers_json: 'not json' },
      false,
      true,
    ],
    ['no headers at all: no headers section', { headers_json: null }, true, false],
  ])('%s', async (_label, fields, http, headers) => {
    stored = [pack('q', fields)];
    await open();
    await stage.press('[data-action="review"]');
    expect(stage.find('[data-field="http"]') !== null).toBe(http);
    expect(stage.find('[data-headers]') !== null).toBe(headers);
    expect(stage.all('[data-header]')).toEqual([]);
  });

  it('uploading the last pack sends it, deletes it, closes the dialog and removes the block', async () => {
    stored = [pack('only')];
    await open();
    await stage.press('[data-action="review"]');
    await stage.press('[data-action="upload"]');
    expect(delivered).toHaveLength(1);
    expect(delivered[0].name).toBe('Diagnostic Pack');
    expect(delivered[0].message).toMatch(
      /^\[diagnostic\] Platform: 127\.0\.0\.1\nURL: http:\/\/127\.0\.0\.1\/only\.bin\n/,
    );
    expect(callsOf('delete_diagnostic_pack')).toEqual([{ id: 'only' }]);
    expect(stage.find('[data-dialog="diagnostic-review"]')).toBeNull();
    expect(stage.find('[data-anomaly]')).toBeNull();
    expect(stage.find('[data-notice="upload-sent"]')).toBeNull();
  });

  it('an upload of one of two packs thanks in the block for 4 s', async () => {
    stored = [pack('a'), pack('b')];
    await open();
    await stage.press('[data-pack="b"] [data-action="review"]');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    stage.find<HTMLButtonElement>('[data-action="upload"]')!.click();
    flushSync();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(rows()).toEqual(['a']);
    expect(stage.find('[data-notice="upload-sent"]')?.textContent).toBe('Report sent. Thank you!');
    await vi.advanceTimersByTimeAsync(4010);
    flushSync();
    expect(stage.find('[data-notice="upload-sent"]')).toBeNull();
  });

  it('while the upload runs the button reads Uploading... and a second press sends nothing more', async () => {
    stored = [pack('a')];
    let accept!: () => void;
    client.sendFeedback = async (f) => {
      delivered.push(f);
      await new Promise<void>((r) => (accept = r));
    };
    await open();
    await stage.press('[data-action="review"]');
    await stage.press('[data-action="upload"]');
    const button = stage.find<HTMLButtonElement>('[data-action="upload"]')!;
    expect(button.textContent).toBe('Uploading...');
    expect(button.disabled).toBe(true);
    button.disabled = false;
    await stage.press('[data-action="upload"]');
    expect(delivered).toHaveLength(1);
    expect(callsOf('delete_diagnostic_pack')).toEqual([]);
    accept();
    await settle();
    expect(callsOf('delete_diagnostic_pack')).toEqual([{ id: 'a' }]);
    expect(stage.find('[data-anomaly]')).toBeNull();
  });

  it('a report the service refused keeps the pack and the dialog open with a short message', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    answers = ['Unable to send Feedback. Invalid response from server.'];
    stored = [pack('a')];
    await open();
    await stage.press('[data-action="review"]');
    await stage.press('[data-action="upload"]');
    expect(callsOf('delete_diagnostic_pack')).toEqual([]);
    expect(stage.find('[data-dialog="diagnostic-review"]')).not.toBeNull();
    expect(stage.find('[data-upload-failure]')?.textContent).toBe('The report could not be sent. Please try again.');
    expect(stage.find<HTMLButtonElement>('[data-action="upload"]')!.disabled).toBe(false);
    expect(rows()).toEqual(['a']);
    await stage.press('[data-action="upload"]');
    expect(callsOf('delete_diagnostic_pack')).toEqual([{ id: 'a' }]);
    expect(stage.find('[data-anomaly]')).toBeNull();
  });

  it('a failed delete after the upload keeps the dialog open and the pack listed', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.respond('plugin:mivo|delete_diagnostic_pack', () => Promise.reject('database busy'));
    stored = [pack('a')];
    await open();
    await stage.press('[data-action="review"]');
    await stage.press('[data-action="upload"]');
    expect(delivered).toHaveLength(1);
    expect(stage.find('[data-dialog="diagnostic-review"]')).not.toBeNull();
    expect(stage.find<HTMLButtonElement>('[data-action="upload"]')!.disabled).toBe(false);
    expect(rows()).toEqual(['a']);
    expect(stage.find('[data-notice="upload-sent"]')).toBeNull();
  });

  it('dismiss deletes without sending; a failed dismissal keeps the pack', async () => {
    stored = [pack('a'), pack('b')];
    await open();
    await stage.press('[data-pack="a"] [data-action="dismiss"]');
    expect(callsOf('delete_diagnostic_pack')).toEqual([{ id: 'a' }]);
    expect(rows()).toEqual(['b']);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    bridge.respond('plugin:mivo|delete_diagnostic_pack', () => Promise.reject('database busy'));
    await stage.press('[data-pack="b"] [data-action="dismiss"]');
    expect(rows()).toEqual(['b']);
    expect(delivered).toEqual([]);
  });
});
