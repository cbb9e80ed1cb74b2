import { describe, expect, it } from 'vitest';
import { errorCause, fullText, isWebAddress } from './cause';

// yt-dlp's own answers, as the runtime wraps them, for the ordinary mistakes.
const ytdlp = (line: string) => `execution error (code 1): stderr: ${line}\n, stdout: `;
const NOT_FOUND = ytdlp(
  "ERROR: [generic] None: Unable to download webpage: HTTP Error 404: File not found (caused by <HTTPError 404: 'File not found'>); please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the appropriate issue template. Confirm you are on the latest version using  yt-dlp -U",
);

describe('errorCause', () => {
  it.each([
    [
      ytdlp(
        'ERROR: [generic] None: \'notaurl\' is not a valid URL. Set --default-search "ytsearch" (or run  yt-dlp "ytsearch:notaurl" ) to search YouTube',
      ),
      'error.notAddress',
      undefined,
    ],
    [
      ytdlp(
        "ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno 111] Connection refused> (caused by URLError(ConnectionRefusedError(111, 'Connection refused')))",
      ),
      'error.cannotConnect',
      undefined,
    ],
    [
      ytdlp('ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno -2] Name or service not known>'),
      'error.cannotConnect',
      undefined,
    ],
    ["Couldn't connect to server", 'error.cannotConnect', undefined],
    [NOT_FOUND, 'error.notFound', 404],
    [ytdlp('ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden'), 'error.forbidden', 403],
    [
      ytdlp('ERROR: [generic] Unable to download webpage: HTTP Error 503: Service Unavailable'),
      'error.serverError',
      503,
    ],
    [ytdlp('ERROR: Unsupported URL: http://127.0.0.1:8765/'), 'error.noVideo', undefined],
    ['yt-dlp resolve failed: ' + ytdlp('ERROR: [generic] No video formats found!'), 'error.noVideo', undefined],
    ['fetch http://127.0.0.1:9/nowhere/index.m3u8 returned 404 Not Found', 'error.notFound', 404],
    ['GET http://127.0.0.1:9/v.mp4 returned 502 Bad Gateway for range bytes=0-', 'error.serverError', 502],
    ['HTTP 403 Forbidden', 'error.forbidden', 403],
    ['timeout after 60 seconds', 'error.timedOut', undefined],
    ['something nobody expected', 'error.generic', undefined],
    ['', 'error.generic', undefined],
  ])('%s → %s', (text, key, status) => {
    const cause = errorCause(text);
    expect(cause.key).toBe(key);
    expect(cause.values?.status).toBe(status);
  });

  it('reads the structured report first: its status, then its code', () => {
    const report = { code: 20410, message: 'http status 410 Gone', http_status: 410 };
    expect(errorCause(report)).toEqual({
      key: 'error.httpStatus',
      values: { status: 410 },
      detail: 'http status 410 Gone',
    });
    expect(errorCause({ code: 20502, message: 'http status 502', http_status: 502 }).key).toBe('error.serverError');
    expect(errorCause({ code: 10002, message: 'operation stalled' }).key).toBe('error.timedOut');
    expect(errorCause({ code: 80001, message: 'manifest without segments' }).key).toBe('error.noVideo');
  });

  it('keeps the full text once, without the empty output section', () => {
    const cause = errorCause(NOT_FOUND);
    expect(cause.detail.startsWith('execution error (code 1): stderr: ERROR: [generic]')).toBe(true);
    expect(cause.detail.endsWith('yt-dlp -U')).toBe(true);
    expect(cause.detail.match(/HTTP Error 404/g)).toHaveLength(1);
    expect(fullText('a, stdout: x')).toBe('a, stdout: x');
  });

  it('says that the downloader is still being prepared, without a detail', () => {
    for (const raw of [
      "execution error (code 3): stderr: yt-dlp is not installed: No module named 'yt_dlp', stdout: ",
      'Python bridge not initialized — call init_python first',
      'setup error: Python environment not initialized',
    ]) {
      expect(errorCause(raw)).toEqual({ key: 'addTask.ytdlpPreparing', detail: '' });
    }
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
