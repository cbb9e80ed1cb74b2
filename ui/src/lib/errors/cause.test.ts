import { describe, expect, it } from 'vitest';
import type { ErrorDomain, ErrorReport } from '$lib/ipc/types';
import { en } from '$lib/i18n/tables/en';
import { CommandFailure } from '$lib/ipc/bridge';
import { errorCause, failureOf, isWebAddress } from './cause';

// A report as the engine sends it: the kind decided where the failure happened, beside its text.
function report(domain: ErrorDomain, kind: string, message: string, more: Partial<ErrorReport> = {}): ErrorReport {
  return {
    domain,
    kind,
    code: -1,
    message,
    retryable: false,
    requires_user_action: false,
    transient: false,
    ...more,
  };
}

// yt-dlp's words for a refused connection, as the runtime passes them on.
const REFUSED =
  "execution error (code 1): stderr: ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno 111] Connection refused> (caused by URLError(ConnectionRefusedError(111, 'Connection refused')))";

describe('errorCause', () => {
  it.each([
    [report('Network', 'CannotConnect', REFUSED), 'error.cannotConnect'],
    [report('Network', 'Timeout', 'operation stalled'), 'error.timedOut'],
    [report('Manifest', 'NoMedia', 'ERROR: Unsupported URL: http://127.0.0.1:8765/'), 'error.noVideo'],
    [report('Manifest', 'Empty', 'manifest without segments'), 'error.noVideo'],
    [report('Http', 'LinkExpired', 'the signed address ran out'), 'task.linkExpired'],
    [report('Auth', 'ContentProtected', 'DRM protected'), 'task.protected'],
    [report('Auth', 'MissingCredentials', 'login required'), 'error.missingCredentials'],
    [report('Http', 'TooLarge', 'playlist over its limit'), 'error.tooLarge'],
    [report('Http', 'BadAnswer', 'not a playlist'), 'error.badAnswer'],
    [report('Plugin', 'ToolMissing', 'FFmpeg is not installed'), 'error.toolMissing'],
    [report('Scheduler', 'Cancelled', 'cancelled'), 'error.cancelled'],
    [report('Scheduler', 'Skipped', 'the file was kept'), 'task.skipped'],
    [report('Unknown', 'Other', 'something nobody expected'), 'error.generic'],
    [report('Plugin', 'NotFound', 'no such plugin'), 'error.generic'],
  ])('%o → %s', (failure, key) => {
    const cause = errorCause(failure);
    expect(cause.key).toBe(key);
    expect(cause.detail).toBe(failure.message);
  });

  it('never reads the words: a text of no known kind, however it reads, has the general sentence', () => {
    for (const text of [REFUSED, 'HTTP Error 404: Not Found', 'link expired', 'skipped — file already exists']) {
      expect(errorCause(report('Unknown', 'Other', text)).key).toBe('error.generic');
      expect(errorCause(text)).toEqual({ key: 'error.generic', detail: text });
    }
    expect(errorCause(undefined)).toEqual({ key: 'error.generic', detail: '' });
  });

  it.each([
    [404, 'error.notFound'],
    [401, 'error.forbidden'],
    [403, 'error.forbidden'],
    [500, 'error.serverError'],
    [503, 'error.serverError'],
    [410, 'error.httpStatus'],
    [429, 'error.httpStatus'],
  ])('a server that answered %i: %s, with the status in it', (status, key) => {
    const cause = errorCause(report('Http', 'Status', `http status ${status}`, { http_status: status }));
    expect(cause).toEqual({ key, values: { status }, detail: `http status ${status}` });
  });

  it.each([
    ['NoSpace', 'error.diskFullAt', 'error.diskFull'],
    ['Permission', 'error.noPermissionAt', 'error.noPermission'],
    ['ReadOnly', 'error.readOnlyAt', 'error.readOnly'],
    ['NotAFolder', 'error.notAFolderAt', 'error.notAFolder'],
    ['NotFound', 'error.goneAt', 'error.gone'],
  ])('a disk failure %s names its folder, the home folder as "~"', (kind, at, nowhere) => {
    const failure = report('Filesystem', kind, 'download folder /home/u/Downloads: Not a directory', {
      path: '/home/u/Downloads',
    });
    expect(errorCause(failure, '/home/u')).toEqual({
      key: at,
      values: { path: '~/Downloads' },
      detail: failure.message,
    });
    // Outside the home folder, and while the home folder is not known, the path as it is.
    expect(errorCause({ ...failure, path: '/srv/media' }, '/home/u').values).toEqual({ path: '/srv/media' });
    expect(errorCause(failure).values).toEqual({ path: '/home/u/Downloads' });
    expect(errorCause({ ...failure, path: undefined }, '/home/u')).toEqual({ key: nowhere, detail: failure.message });
    expect(en[at]).toContain('{path}');
    expect(en[nowhere]).not.toContain('{path}');
  });

  it('says in English what a file standing where the download folder should be means', () => {
    const cause = errorCause(
      report('Filesystem', 'NotAFolder', 'download folder /home/u/Downloads: Not a directory', {
        path: '/home/u/Downloads',
      }),
      '/home/u',
    );
    expect(en[cause.key].replace('{path}', String(cause.values?.path))).toBe(
      'The download folder ~/Downloads cannot be used: a file is in its place.',
    );
  });

  it('has an English sentence for every key it gives', () => {
    const kinds: [ErrorDomain, string][] = [
      ['Network', 'CannotConnect'],
      ['Network', 'Timeout'],
      ['Http', 'LinkExpired'],
      ['Http', 'TooLarge'],
      ['Http', 'BadAnswer'],
      ['Auth', 'ContentProtected'],
      ['Auth', 'MissingCredentials'],
      ['Manifest', 'NoMedia'],
      ['Plugin', 'ToolMissing'],
      ['Scheduler', 'Cancelled'],
      ['Scheduler', 'Skipped'],
      ['Unknown', 'Other'],
    ];
    for (const [domain, kind] of kinds) expect(en[errorCause(report(domain, kind, 'x')).key]).toBeTruthy();
  });
});

describe('failureOf', () => {
  it("gives a command's report when the engine sent one, else the failure's text", () => {
    const refused = report('Network', 'CannotConnect', 'resolve: Connection refused');
    expect(failureOf(new CommandFailure(refused))).toBe(refused);
    expect(failureOf(refused)).toBe(refused);
    expect(errorCause(failureOf(new CommandFailure(refused))).key).toBe('error.cannotConnect');
    expect(failureOf('core not initialized')).toBe('core not initialized');
    expect(failureOf(new Error('boom'))).toBe('boom');
    expect(failureOf(7)).toBe('7');
  });
});

describe('isWebAddress', () => {
  it.each([
    ['https://example.com/watch?v=1', true],
    ['  http://127.0.0.1:8080/a.m3u8 ', true],
    ['notaurl', false],
    ['example.com/video', false],
    ['ftp://example.com/file', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['http://', false],
  ])('%s: %s', (text, ok) => expect(isWebAddress(text)).toBe(ok));
});
