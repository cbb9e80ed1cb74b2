import { afterEach, describe, expect, it } from 'vitest';
import type { DiagnosticPack } from '$lib/ipc';
import {
  diagnosticMessage,
  initErrorReporting,
  reportBackendError,
  resetErrorReportingForTest,
  sendDiagnosticReport,
  sendFeedbackReport,
  type ReportingClient,
} from './reporting';

/** A reporting client that records what it is handed; `accept` decides the service's answer. */
function recorder(accept = true) {
  const seen = { inits: [] as unknown[], errors: [] as unknown[], feedback: [] as unknown[] };
  const client: ReportingClient = {
    init: (o) => void seen.inits.push(o),
    captureBackendError: (message, tags) => void seen.errors.push({ message, tags }),
    sendFeedback: async (f) => {
      seen.feedback.push(f);
      if (!accept) throw new Error('Unable to send feedback');
    },
  };
  return { client, seen };
}

const pack: DiagnosticPack = {
  id: 'p1',
  created_at: 1,
  platform: 'linux',
  url: 'http://127.0.0.1/v.m3u8',
  error_domain: 'Http',
  error_kind: 'Status',
  error_code: 404,
  error_message: 'not found',
  http_status: null,
  engine: 'm3u8',
  os_type: 'Linux',
  headers_json: null,
};

afterEach(() => resetErrorReportingForTest());

describe('error reporting', () => {
  it('starts nothing without a service address, and says so to every caller', async () => {
    const { client, seen } = recorder();
    await initErrorReporting({ dsn: '', client, appVersion: async () => '2.6.1' });
    expect(seen.inits).toEqual([]);
    expect(reportBackendError({ message: 'x' })).toEqual({ sent: false, reason: 'error reporting is not configured' });
    expect(await sendFeedbackReport({ category: 'bug', message: 'm' })).toMatchObject({ sent: false });
    expect(await sendDiagnosticReport(pack)).toMatchObject({ sent: false });
    expect(seen.feedback).toEqual([]);
  });

  it('starts once with the release of the application version', async () => {
    const { client, seen } = recorder();
    const dsn = 'http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1';
    await Promise.all([
      initErrorReporting({ dsn, client, appVersion: async () => '2.6.1' }),
      initErrorReporting({ dsn, client }),
    ]);
    await initErrorReporting({ dsn, client });
    expect(seen.inits).toEqual([{ dsn, release: 'mivo@2.6.1', tracesSampleRate: 0.2 }]);
  });

  it('uses 0.0.0 when the version cannot be read', async () => {
    const { client, seen } = recorder();
    await initErrorReporting({
      dsn: 'http://k@127.0.0.1:9/1',
      client,
      appVersion: async () => Promise.reject('no app service'),
    });
    expect(seen.inits).toMatchObject([{ release: 'mivo@0.0.0' }]);
  });

  it.each([
    [{ message: 'panic in worker', context: 'src/a.cpp:10:4' }, 'src/a.cpp:10:4'],
    [{ message: 'panic in worker' }, 'unknown'],
    [{ message: 'panic in worker', context: '' }, 'unknown'],
  ])('tags a back-end fault with its source and context %#', async (payload, context) => {
    const { client, seen } = recorder();
    await initErrorReporting({ dsn: 'http://k@127.0.0.1:9/1', client, appVersion: async () => '1' });
    expect(reportBackendError(payload)).toEqual({ sent: true });
    expect(seen.errors).toEqual([{ message: 'panic in worker', tags: { source: 'native', context } }]);
  });

  it.each([
    [true, { sent: true }],
    [false, { sent: false, reason: 'Unable to send feedback' }],
  ])('feedback reads sent only when the service accepted it (%s)', async (accept, result) => {
    const { client, seen } = recorder(accept);
    await initErrorReporting({ dsn: 'http://k@127.0.0.1:9/1', client, appVersion: async () => '1' });
    expect(await sendFeedbackReport({ category: 'bug', message: 'It froze' })).toEqual(result);
    expect(seen.feedback).toEqual([{ name: 'Anonymous', message: '[bug] It froze' }]);
  });

  it('writes a diagnostic pack as its lines, the optional ones only when present', async () => {
    expect(diagnosticMessage(pack)).toBe(
      '[diagnostic] Platform: linux\nURL: http://127.0.0.1/v.m3u8\nEngine: m3u8\nError: [Http/Status] code=404\nMessage: not found\nOS: Linux',
    );
    expect(
      diagnosticMessage({ ...pack, http_status: 503, headers_json: '{"Cookie":12}' })
        .split('\n')
        .slice(5),
    ).toEqual(['HTTP Status: 503', 'OS: Linux', 'Headers (lengths only, no values): {"Cookie":12}']);
    const { client, seen } = recorder();
    await initErrorReporting({ dsn: 'http://k@127.0.0.1:9/1', client, appVersion: async () => '1' });
    await sendDiagnosticReport(pack);
    expect(seen.feedback).toEqual([{ name: 'Diagnostic Pack', message: diagnosticMessage(pack) }]);
  });
});
