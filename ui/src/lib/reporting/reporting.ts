// Reports to the error-reporting service: back-end faults, the user's feedback and diagnostic packs.
// The service address is a build setting; without one no client starts and nothing leaves the machine.
import * as Sentry from '@sentry/svelte';
import type { DiagnosticPack } from '$lib/ipc';

/** Tag value that marks faults of the native back end. */
export const BACKEND_SOURCE = 'native';

/** Local-storage key of a service address for end-to-end tests; read only under WebDriver. */
export const TEST_DSN_KEY = 'mivo-test-reporting-dsn';

export interface ReportingOptions {
  dsn: string;
  release: string;
  tracesSampleRate: number;
}

/** What became of a report: `sent` only when the service accepted it. */
export type ReportResult = { sent: true } | { sent: false; reason: string };

export interface ReportingClient {
  init(options: ReportingOptions): void;
  captureBackendError(message: string, tags: Record<string, string>): void;
  sendFeedback(feedback: { name: string; message: string }): Promise<unknown>;
}

const sentryClient: ReportingClient = {
  init({ dsn, release, tracesSampleRate }) {
    Sentry.init({
      dsn,
      release,
      environment: 'production',
      integrations: tracesSampleRate > 0 ? [Sentry.browserTracingIntegration()] : [],
      tracesSampleRate,
      // Reports carry no personal data: no user details, cookies, headers, query texts or bodies.
      dataCollection: { userInfo: false, cookies: false, httpHeaders: false, urlQueryParams: false, httpBodies: [] },
    });
  },
  captureBackendError(message, tags) {
    Sentry.captureException(new Error(message), { tags });
  },
  sendFeedback({ name, message }) {
    // Resolves only once the service answered with success; rejects otherwise.
    return Sentry.sendFeedback({ name, message }, { includeReplay: false });
  },
};

const NOT_STARTED = 'error reporting is not configured';

let client: ReportingClient = sentryClient;
let started = false;
let starting: Promise<void> | null = null;
let configured: boolean | null = null;

/** The configured service address: the build's, or under WebDriver a test's own endpoint. */
export function configuredDsn(): string {
  const built = (import.meta.env.VITE_MIVO_REPORTING_DSN as string | undefined) ?? '';
  try {
    if (typeof navigator !== 'undefined' && navigator.webdriver) {
      const override = globalThis.localStorage?.getItem(TEST_DSN_KEY);
      if (override) return override;
    }
  } catch {
    // No storage: the build's address stands.
  }
  return built;
}

function underTest(): boolean {
  return typeof navigator !== 'undefined' && navigator.webdriver === true;
}

export interface InitDeps {
  dsn?: string;
  appVersion?: () => Promise<string>;
  client?: ReportingClient;
}

/** Starts the client once per page load; later calls (and calls without an address) do nothing. */
export function initErrorReporting(deps: InitDeps = {}): Promise<void> {
  if (starting) return starting;
  const dsn = deps.dsn ?? configuredDsn();
  configured = dsn !== '';
  if (deps.client) client = deps.client;
  starting = (async () => {
    if (!dsn) return;
    let version = '0.0.0';
    try {
      const read = deps.appVersion ?? (async () => (await import('$lib/ipc')).getAppVersion());
      version = (await read()) || '0.0.0';
    } catch {
      // The release then says 0.0.0.
    }
    try {
      client.init({ dsn, release: `mivo@${version}`, tracesSampleRate: underTest() ? 0 : 0.2 });
      started = true;
    } catch (error) {
      console.warn('[reporting] could not start:', error);
    }
  })();
  return starting;
}

export function reportingStarted(): boolean {
  return started;
}

/**
 * Whether this build can send reports at all: it has a service address. Without one every send
 * fails the same way, so the screens offer none instead of inviting a retry.
 */
export function reportingConfigured(): boolean {
  return configured ?? configuredDsn() !== '';
}

/** A fault of the back end ("mivo-error-report"), tagged with its source and position. */
export function reportBackendError(payload: { message?: unknown; context?: unknown } | null | undefined): ReportResult {
  if (!started) return { sent: false, reason: NOT_STARTED };
  const message = typeof payload?.message === 'string' ? payload.message : String(payload?.message ?? '');
  const context = typeof payload?.context === 'string' && payload.context !== '' ? payload.context : 'unknown';
  client.captureBackendError(message, { source: BACKEND_SOURCE, context });
  return { sent: true };
}

async function feedback(name: string, message: string): Promise<ReportResult> {
  if (!started) return { sent: false, reason: NOT_STARTED };
  try {
    await client.sendFeedback({ name, message });
    return { sent: true };
  } catch (error) {
    return { sent: false, reason: error instanceof Error ? error.message : String(error) };
  }
}

/** The user's feedback; `sent` only once the service accepted it. */
export function sendFeedbackReport(report: {
  category: string;
  message: string;
  name?: string;
}): Promise<ReportResult> {
  return feedback(report.name || 'Anonymous', `[${report.category}] ${report.message}`);
}

/** The message of a diagnostic pack: header values never leave the machine, only their lengths. */
export function diagnosticMessage(pack: DiagnosticPack): string {
  const lines = [
    `Platform: ${pack.platform}`,
    `URL: ${pack.url}`,
    `Engine: ${pack.engine}`,
    `Error: [${pack.error_domain}/${pack.error_kind}] code=${pack.error_code}`,
    `Message: ${pack.error_message}`,
  ];
  if (pack.http_status !== null && pack.http_status !== undefined) lines.push(`HTTP Status: ${pack.http_status}`);
  lines.push(`OS: ${pack.os_type}`);
  if (pack.headers_json) lines.push(`Headers (lengths only, no values): ${pack.headers_json}`);
  return `[diagnostic] ${lines.join('\n')}`;
}

/** One diagnostic pack as feedback named "Diagnostic Pack"; `sent` only once accepted. */
export function sendDiagnosticReport(pack: DiagnosticPack): Promise<ReportResult> {
  return feedback('Diagnostic Pack', diagnosticMessage(pack));
}

/** For tests: forget the started client so the next `initErrorReporting` starts anew. */
export function resetErrorReportingForTest(): void {
  started = false;
  starting = null;
  configured = null;
  client = sentryClient;
}
