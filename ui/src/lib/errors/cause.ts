// What went wrong, in one sentence a person can read: the cause of a failure, found from its
// structured report where the engine classified it, else from the downloader's own text (yt-dlp
// answers a bad page with a page of stderr). The full text stays available as the detail.
import type { ErrorReport } from '$lib/ipc/types';

/** A string-table key with its values, and the full text behind it ('' when there is nothing more). */
export interface Cause {
  key: string;
  values?: Record<string, string | number>;
  detail: string;
}

type Failure = Pick<ErrorReport, 'code' | 'message'> & { http_status?: number | null };

/** Failures that mean the runtime or its yt-dlp is not there (yet), not that the page failed. */
const NOT_READY = ['Python bridge not initialized', 'Python environment not initialized', 'yt-dlp is not installed'];

const NOT_AN_ADDRESS = /is not a valid URL|unknown url type|no connection adapters|URL rejected|unsupported protocol/i;
const CANNOT_CONNECT =
  /connection refused|name or service not known|temporary failure in name resolution|no address associated with hostname|could ?n[o']t resolve host|could ?n[o']t connect|failed to connect|no route to host|network is unreachable|connection reset|getaddrinfo failed/i;
const NO_VIDEO =
  /unsupported url|no video formats found|no downloadable format|requested format is not available|no media found/i;
const TIMED_OUT = /timed out|timeout/i;
// yt-dlp writes "HTTP Error 404: Not Found"; the engine "http status 404 ...", "HTTP 404 ..." and
// "fetch {url} returned 404 Not Found".
const STATUS_IN_TEXT = /\b(?:HTTP Error|http status|HTTP|returned) ([1-5]\d\d)\b/i;

const TIMEOUT_CODE = 10002;
const MANIFEST_EMPTY_CODE = 80001;

/** The full text once: without the empty output section the runtime appends. */
export function fullText(message: string): string {
  return message.replace(/,\s*stdout:\s*$/, '').trim();
}

function statusCause(status: number, detail: string): Cause {
  if (status === 404) return { key: 'error.notFound', values: { status }, detail };
  if (status === 401 || status === 403) return { key: 'error.forbidden', values: { status }, detail };
  if (status >= 500 && status <= 599) return { key: 'error.serverError', values: { status }, detail };
  return { key: 'error.httpStatus', values: { status }, detail };
}

/** The cause of a failure given as a report or as the text a command failed with. */
export function errorCause(failure: Failure | string | null | undefined): Cause {
  const report: Failure = typeof failure === 'string' || !failure ? { code: -1, message: failure ?? '' } : failure;
  const text = report.message ?? '';
  const detail = fullText(text);
  if (NOT_READY.some((part) => text.includes(part))) return { key: 'addTask.ytdlpPreparing', detail: '' };
  if (report.http_status) return statusCause(report.http_status, detail);
  const inText = STATUS_IN_TEXT.exec(text);
  if (inText) return statusCause(Number(inText[1]), detail);
  if (NOT_AN_ADDRESS.test(text)) return { key: 'error.notAddress', detail };
  if (CANNOT_CONNECT.test(text)) return { key: 'error.cannotConnect', detail };
  if (report.code === TIMEOUT_CODE || TIMED_OUT.test(text)) return { key: 'error.timedOut', detail };
  if (report.code === MANIFEST_EMPTY_CODE || NO_VIDEO.test(text)) return { key: 'error.noVideo', detail };
  return { key: 'error.generic', detail };
}

/** Text that can be downloaded from: an http or https address with a host. */
export function isWebAddress(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
}
