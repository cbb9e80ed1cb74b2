import { describe, expect, it } from 'vitest';
import type { UiTask } from '$lib/stores/tasks';
import {
  barColor,
  barWidth,
  cardActions,
  cardKind,
  effectiveTag,
  reportDraft,
  sortForList,
  stateLine,
  urlLabel,
} from './card';
import { tasksToClear } from './clear';

const task = (fields: Partial<UiTask> = {}): UiTask => ({
  id: 't',
  kind: 'm3u8',
  status: 'running',
  progress: 0.5,
  speed: 1_572_864,
  eta: 0,
  size: 0,
  downloaded: 0,
  createdAt: 0,
  ...fields,
});
const failed = (domain: string, kind: string, message = 'boom', more: Record<string, unknown> = {}) =>
  task({
    status: 'failed',
    error: { domain, kind, code: 1, message, retryable: false, requires_user_action: false, transient: false, ...more },
  });

describe('cardKind', () => {
  it.each([
    // A single file that is no video says what it is, from its file, its name or its URL.
    ['a .zip after a restart', { kind: 'ytdlp', url: 'http://h/a/pack.zip' }, 'ZIP', 'file'],
    [
      'a file named by its server',
      { kind: 'direct', name: 'Report 2024.pdf', url: 'http://h/get?id=1' },
      'PDF',
      'file',
    ],
    ['a completed file', { kind: 'ytdlp', name: 'Pack', filePath: '/d/Pack.tar.gz' }, 'GZ', 'file'],
    ['a file still in its part file', { kind: 'direct', filePath: '/d/setup.dmg.part' }, 'DMG', 'file'],
    ['a song', { kind: 'direct', filePath: '/d/song.mp3' }, 'MP3', 'speaker'],
    ['a page saved as audio', { kind: 'ytdlp', name: 'Talk', filePath: '/d/Talk.m4a' }, 'M4A', 'speaker'],
    // A video, a stream and a page keep their kind and the play symbol.
    ['a video file', { kind: 'direct', filePath: '/d/clip.mp4' }, 'DIRECT', 'play'],
    ['a page', { kind: 'ytdlp', url: 'https://www.youtube.com/watch?v=x' }, 'YTDLP', 'play'],
    [
      'a page with a dotted title',
      { kind: 'ytdlp', name: 'Version 2.0', url: 'https://v.example/p/1' },
      'YTDLP',
      'play',
    ],
    ['a stream saved as .ts', { kind: 'm3u8', filePath: '/d/live.ts' }, 'M3U8', 'play'],
    ['a stream named like a file', { kind: 'm3u8', name: 'notes.zip' }, 'M3U8', 'play'],
    ['a task before its route is known', { kind: 'Url', url: 'http://h/watch' }, 'URL', 'play'],
  ] as const)('%s', (_, fields, badge, symbol) => {
    expect(cardKind({ name: undefined, url: undefined, filePath: undefined, ...fields })).toEqual({ badge, symbol });
  });
});

describe('urlLabel', () => {
  it.each([
    [undefined, ''],
    ['not a url', 'not a url'],
    ['https://www.example.com/files/video.mp4', 'example.com · video.mp4'],
    ['https://cdn.example.com/a/b/', 'cdn.example.com · b'],
    ['http://127.0.0.1:8080/', '127.0.0.1'],
    ['https://youtu.be/abc123?t=5', 'YouTube · abc123'],
    ['https://youtu.be/', 'YouTube'],
    ['https://www.youtube.com/shorts/xyz?feature=share', 'YouTube · xyz'],
    ['https://m.youtube.com/watch?v=dQw&list=PL1', 'YouTube · dQw'],
    ['https://www.youtube.com/playlist?list=PL1', 'YouTube · playlist:PL1'],
    ['https://www.youtube.com/', 'YouTube'],
  ])('%s is titled %s', (url, label) => {
    expect(urlLabel(url)).toBe(label);
  });
});

describe('state line', () => {
  it.each([
    ['resolving', task({ progress: 0, size: 0 }), { kind: 'text', key: 'task.analyzing', tone: 'plain' }],
    ['running of unknown size', task({ downloaded: 1024 }), { kind: 'bytes', text: '1.50 MB/s · 1.00 KB' }],
    [
      'running with a size',
      task({ downloaded: 1024, size: 1_048_576 }),
      { kind: 'bytes', text: '1.50 MB/s · 1.00 KB / 1.00 MB' },
    ],
    ['pending', task({ status: 'pending' }), { kind: 'text', key: 'task.waiting', tone: 'plain' }],
    [
      'paused',
      task({ status: 'paused', downloaded: 2048, size: 4096 }),
      { kind: 'bytes', label: 'task.paused', text: '2.00 KB / 4.00 KB' },
    ],
    [
      'paused of unknown size',
      task({ status: 'paused', downloaded: 2048 }),
      { kind: 'bytes', label: 'task.paused', text: '2.00 KB' },
    ],
    [
      'an HLS task merging its segments',
      task({ progress: 0.9, speed: 0, downloaded: 0 }),
      { kind: 'text', key: 'task.merging', tone: 'plain' },
    ],
    [
      'an HLS task with its last segments coming',
      task({ progress: 0.89, downloaded: 1024 }),
      { kind: 'bytes', text: '1.50 MB/s · 1.00 KB' },
    ],
    [
      'a yt-dlp task near its end',
      task({ kind: 'ytdlp', progress: 0.95, downloaded: 1024 }),
      { kind: 'bytes', text: '1.50 MB/s · 1.00 KB' },
    ],
    [
      'a paused HLS task at 90 %',
      task({ status: 'paused', progress: 0.9, downloaded: 1024 }),
      { kind: 'bytes', label: 'task.paused', text: '1.00 KB' },
    ],
    ['skipped', failed('Scheduler', 'Skipped'), { kind: 'text', key: 'task.skipped', tone: 'amber' }],
    [
      'protected, with its text one click away',
      failed('Auth', 'ContentProtected', 'DRM protected'),
      { kind: 'failed', details: true, cause: { key: 'task.protected', detail: 'DRM protected' } },
    ],
    [
      'link expired',
      failed('Http', 'LinkExpired', 'gone'),
      { kind: 'failed', details: true, cause: { key: 'task.linkExpired', detail: 'gone' } },
    ],
    [
      'failed of no known kind',
      failed('Unknown', 'Other'),
      { kind: 'failed', details: true, cause: { key: 'error.generic', detail: 'boom' } },
    ],
    [
      'failed on a refused connection, by its kind',
      failed('Network', 'CannotConnect', 'execution error (code 1): stderr: ERROR: Connection refused'),
      {
        kind: 'failed',
        details: true,
        cause: { key: 'error.cannotConnect', detail: 'execution error (code 1): stderr: ERROR: Connection refused' },
      },
    ],
    [
      'failed with words that name another kind: the kind decides',
      failed('Unknown', 'Other', 'skipped — Connection refused, HTTP Error 404'),
      {
        kind: 'failed',
        details: true,
        cause: { key: 'error.generic', detail: 'skipped — Connection refused, HTTP Error 404' },
      },
    ],
    [
      'failed on a file where the download folder should be, the folder named from the home folder',
      failed('Filesystem', 'NotAFolder', 'download folder /home/u/Downloads: Not a directory', {
        path: '/home/u/Downloads',
      }),
      {
        kind: 'failed',
        details: true,
        cause: {
          key: 'error.notAFolderAt',
          values: { path: '~/Downloads' },
          detail: 'download folder /home/u/Downloads: Not a directory',
        },
      },
    ],
    ['failed loaded from the back end', task({ status: 'failed' }), { kind: 'failed', details: false }],
    [
      'completed with a warning',
      task({ status: 'completed', size: 4096, warning: 'warning.ts_no_ffmpeg' }),
      { kind: 'completed', size: '4.00 KB', warning: 'warning.ts_no_ffmpeg' },
    ],
  ])('%s', (_name, t, line) => {
    expect(stateLine(t, '/home/u')).toEqual(line);
  });
});

describe('actions, tag and bar', () => {
  it.each([
    ['running', task(), ['pause', 'remove']],
    ['paused', task({ status: 'paused' }), ['resume', 'remove']],
    ['pending', task({ status: 'pending' }), ['remove']],
    ['failed with a page', { ...failed('Http', 'Status'), pageUrl: 'https://p' }, ['recapture', 'retry', 'remove']],
    ['failed without a page', failed('Http', 'Status'), ['retry', 'remove']],
    ['skipped', { ...failed('Scheduler', 'Skipped'), pageUrl: 'https://p' }, ['remove']],
    ['failed with a text that says skipped', failed('Unknown', 'Other', 'skipped'), ['retry', 'remove']],
    ['completed with a file', task({ status: 'completed', filePath: '/f' }), ['reveal', 'tag', 'remove']],
    ['completed without a file', task({ status: 'completed' }), ['remove']],
  ])('%s offers %j', (_name, t, actions) => {
    expect(cardActions(t)).toEqual(actions);
  });

  it('shows the default tag until the card picks its own, and none on other tasks', () => {
    const done = task({ status: 'completed', filePath: '/f' });
    expect(effectiveTag(done, 6)).toBe(6);
    expect(effectiveTag({ ...done, fileTagColor: 0 }, 6)).toBe(0);
    expect(effectiveTag({ ...done, fileTagColor: 4 }, 6)).toBe(4);
    expect(effectiveTag(task(), 6)).toBe(0);
  });

  it.each([
    ['pending', task({ status: 'pending', progress: 0.7 }), 0, 'bg-gray-400 dark:bg-gray-500'],
    ['paused', task({ status: 'paused', progress: 0.456 }), 46, 'bg-gray-400 dark:bg-gray-500'],
    ['running', task({ progress: 0.5 }), 50, 'bg-mivo-500'],
    ['failed', failed('Unknown', 'Other'), 50, 'bg-red-500'],
    ['completed', task({ status: 'completed', progress: 1 }), 100, 'bg-green-500'],
  ])('the %s bar', (_name, t, width, color) => {
    expect([barWidth(t), barColor(t)]).toEqual([width, color]);
  });

  it('drafts the feedback of a failed task', () => {
    expect(reportDraft({ ...failed('Http', 'Status', 'HTTP 403\nforbidden'), name: 'Clip', url: 'http://h/v' })).toBe(
      '[Download Error]\nTask: Clip\nURL: http://h/v\n\nHTTP 403\nforbidden',
    );
    expect(reportDraft(task())).toBe('[Download Error]\nTask: \nURL: \n\n');
  });
});

describe('Downloads list', () => {
  it('puts what needs attention first, newest first within a status', () => {
    const list = [
      task({ id: 'done-old', status: 'completed', createdAt: 1 }),
      task({ id: 'run-old', createdAt: 2 }),
      task({ id: 'fail', status: 'failed', createdAt: 3 }),
      task({ id: 'wait', status: 'pending', createdAt: 4 }),
      task({ id: 'run-new', createdAt: 5 }),
      task({ id: 'pause', status: 'paused', createdAt: 6 }),
      task({ id: 'done-new', status: 'completed', createdAt: 7 }),
      task({ id: 'run-same', createdAt: 5 }),
    ];
    expect(sortForList(list).map((t) => t.id)).toEqual([
      'run-new',
      'run-same',
      'run-old',
      'wait',
      'pause',
      'fail',
      'done-new',
      'done-old',
    ]);
  });

  it.each([
    ['completed only, files kept', false, false, [['c', false]]],
    ['completed with files', true, false, [['c', true]]],
    [
      'incomplete ones always with files',
      false,
      true,
      [
        ['c', false],
        ['f', true],
        ['p', true],
      ],
    ],
  ])('Clear Tasks: %s', (_name, files, incomplete, chosen) => {
    const all = [
      task({ id: 'r' }),
      task({ id: 'q', status: 'pending' }),
      task({ id: 'c', status: 'completed' }),
      failed('Unknown', 'Other'),
      task({ id: 'p', status: 'paused' }),
    ];
    all[3] = { ...all[3], id: 'f' };
    expect(tasksToClear(all, files, incomplete).map((c) => [c.id, c.removeFiles])).toEqual(chosen);
  });
});
