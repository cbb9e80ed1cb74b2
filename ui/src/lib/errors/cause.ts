// What went wrong, in one sentence a person can read: the sentence of a failure's kind, which the
// engine decided where the failure happened and sends in its report. The words of the report are
// never read to guess a kind; they stay available as the full text.
import { homeRelative } from '$lib/format/path';
import { CommandFailure, isErrorReport } from '$lib/ipc/bridge';
import type { ErrorReport } from '$lib/ipc/types';

/** A string-table key with its values, and the full text behind it ('' when there is nothing more). */
export interface Cause {
  key: string;
  values?: Record<string, string | number>;
  detail: string;
}

type Failure = Pick<ErrorReport, 'domain' | 'kind' | 'message'> & Partial<Pick<ErrorReport, 'http_status' | 'path'>>;

/** The sentence of each kind without a place, by "{domain}/{kind}" of the report. */
const SENTENCES: Record<string, string> = {
  'Network/CannotConnect': 'error.cannotConnect',
  'Network/Timeout': 'error.timedOut',
  'Http/LinkExpired': 'task.linkExpired',
  'Http/TooLarge': 'error.tooLarge',
  'Http/BadAnswer': 'error.badAnswer',
  'Auth/ContentProtected': 'task.protected',
  'Auth/MissingCredentials': 'error.missingCredentials',
  'Manifest/NoMedia': 'error.noVideo',
  'Manifest/Empty': 'error.noVideo',
  'Plugin/ToolMissing': 'error.toolMissing',
  'Scheduler/Cancelled': 'error.cancelled',
  'Scheduler/Skipped': 'task.skipped',
};

/**
 * The sentence of each disk kind: with the file or folder it names (`{path}`, the home folder
 * written as "~"), and without one.
 */
const DISK_SENTENCES: Record<string, [string, string]> = {
  NoSpace: ['error.diskFullAt', 'error.diskFull'],
  Permission: ['error.noPermissionAt', 'error.noPermission'],
  ReadOnly: ['error.readOnlyAt', 'error.readOnly'],
  NotAFolder: ['error.notAFolderAt', 'error.notAFolder'],
  NotFound: ['error.goneAt', 'error.gone'],
};

function statusCause(status: number, detail: string): Cause {
  if (status === 404) return { key: 'error.notFound', values: { status }, detail };
  if (status === 401 || status === 403) return { key: 'error.forbidden', values: { status }, detail };
  if (status >= 500 && status <= 599) return { key: 'error.serverError', values: { status }, detail };
  return { key: 'error.httpStatus', values: { status }, detail };
}

/**
 * The cause of a failure given as its report, or as the text a command failed with (a text tells
 * no kind: its sentence is the general one). `home` is the home folder, for the paths it names.
 */
export function errorCause(failure: Failure | string | null | undefined, home = ''): Cause {
  if (typeof failure === 'string' || !failure) return { key: 'error.generic', detail: (failure ?? '').trim() };
  const detail = (failure.message ?? '').trim();
  if (failure.domain === 'Http' && failure.kind === 'Status' && failure.http_status)
    return statusCause(failure.http_status, detail);
  if (failure.domain === 'Filesystem' && Object.hasOwn(DISK_SENTENCES, failure.kind)) {
    const [at, nowhere] = DISK_SENTENCES[failure.kind];
    if (!failure.path) return { key: nowhere, detail };
    return { key: at, values: { path: homeRelative(failure.path, home) }, detail };
  }
  return { key: SENTENCES[`${failure.domain}/${failure.kind}`] ?? 'error.generic', detail };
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

/**
 * A command's failure as errorCause reads it: its report when the engine gave one (also when given
 * the report itself), else its text.
 */
export function failureOf(error: unknown): ErrorReport | string {
  if (error instanceof CommandFailure) return error.report;
  if (typeof error === 'string') return error;
  if (isErrorReport(error)) return error;
  return error instanceof Error ? error.message : String(error);
}
