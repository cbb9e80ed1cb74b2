// What a task card shows, apart from its drawing.
import { errorCause, type Cause } from '$lib/errors/cause';
import { formatBytes, formatSpeed } from '$lib/format';
import type { UiTask } from '$lib/stores/tasks';

/**
 * The colour tags in the picker's order; values are the Finder label numbers of `set_file_tag`,
 * names the string-table keys of the colours.
 */
export const TAG_PALETTE = [
  { value: 0, color: null, key: 'settings.downloads.tagNone' },
  { value: 6, color: '#ff4040', key: 'settings.downloads.tagRed' },
  { value: 7, color: '#ff8800', key: 'settings.downloads.tagOrange' },
  { value: 5, color: '#ffcc00', key: 'settings.downloads.tagYellow' },
  { value: 2, color: '#34c759', key: 'settings.downloads.tagGreen' },
  { value: 4, color: '#007aff', key: 'settings.downloads.tagBlue' },
  { value: 3, color: '#af52de', key: 'settings.downloads.tagPurple' },
  { value: 1, color: '#8e8e93', key: 'settings.downloads.tagGray' },
] as const;

export function tagColor(value: number): string | null {
  return TAG_PALETTE.find((t) => t.value === value)?.color ?? null;
}

const SHORT_HOST = 'youtu.be';
const MAIN_DOMAIN = 'youtube.com';

/** A title for a task without a name, made from its URL. */
export function urlLabel(url: string | undefined): string {
  if (!url) return '';
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  const host = parsed.hostname.replace(/^www\./, '');
  const path = parsed.pathname;
  if (host === SHORT_HOST) {
    const id = path.replace(/^\//, '').split('/')[0];
    return id ? `YouTube · ${id}` : 'YouTube';
  }
  if (host.includes(MAIN_DOMAIN)) {
    const shorts = /^\/shorts\/([^/?#]+)/.exec(path);
    if (shorts) return `YouTube · ${shorts[1]}`;
    const v = parsed.searchParams.get('v');
    if (v) return `YouTube · ${v}`;
    const list = parsed.searchParams.get('list');
    if (list) return `YouTube · playlist:${list}`;
    return 'YouTube';
  }
  const trimmed = path.endsWith('/') ? path.slice(0, -1) : path;
  const segment = trimmed.slice(trimmed.lastIndexOf('/') + 1);
  let shown = segment;
  try {
    shown = decodeURIComponent(segment);
  } catch {
    // Keep the raw segment.
  }
  return shown ? `${host} · ${shown}` : host;
}

/** The card's title: the task's name, else a label made from its URL, else `fallback`. */
export function cardTitle(t: Pick<UiTask, 'name' | 'url'>, fallback: string): string {
  return t.name || urlLabel(t.url) || fallback;
}

const VIDEO_EXTENSIONS = new Set([
  'mp4',
  'm4v',
  'mkv',
  'webm',
  'mov',
  'avi',
  'flv',
  'wmv',
  'mpg',
  'mpeg',
  'ts',
  '3gp',
  'ogv',
]);
const AUDIO_EXTENSIONS = new Set(['mp3', 'm4a', 'aac', 'flac', 'wav', 'ogg', 'oga', 'opus', 'weba', 'wma', 'aiff']);
/** What a name's last dot can end in for it to be read as a file's type: a title such as "Version 2.0" is not. */
const FILE_EXTENSIONS = new Set([
  ...VIDEO_EXTENSIONS,
  ...AUDIO_EXTENSIONS,
  ...[
    'zip',
    '7z',
    'rar',
    'tar',
    'gz',
    'tgz',
    'bz2',
    'xz',
    'zst',
    'dmg',
    'pkg',
    'iso',
    'exe',
    'msi',
    'apk',
    'deb',
    'rpm',
  ],
  ...['pdf', 'epub', 'txt', 'csv', 'json', 'xml', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'odt', 'rtf'],
  ...['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'tiff', 'heic', 'srt', 'vtt', 'ass', 'torrent'],
]);
/** What a download's part file adds to the name it will have. */
const PART_SUFFIX = /\.(part|ytdl|tmp)$/i;

function extensionOf(name: string): string {
  const base = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1).replace(PART_SUFFIX, '');
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

function urlFileName(url: string | undefined): string {
  if (!url) return '';
  try {
    const path = new URL(url).pathname;
    return path.slice(path.lastIndexOf('/') + 1);
  } catch {
    return '';
  }
}

/**
 * The card's badge and placeholder symbol: the task's kind and a play symbol for a video or a stream;
 * for a single file that is no video, what the file is ("ZIP" and a file, "MP3" and a speaker). The
 * file is read from its path on disk, else the task's name or the URL's last piece where their
 * extension is a known file type.
 */
export function cardKind(t: Pick<UiTask, 'kind' | 'name' | 'url' | 'filePath'>): {
  badge: string;
  symbol: 'play' | 'file' | 'speaker';
} {
  const asKind = { badge: t.kind.toUpperCase(), symbol: 'play' as const };
  if (t.kind === 'm3u8') return asKind;
  const onDisk = t.filePath ? extensionOf(t.filePath) : '';
  const ext = /[a-z]/.test(onDisk)
    ? onDisk
    : ([t.name ?? '', urlFileName(t.url)].map(extensionOf).find((e) => FILE_EXTENSIONS.has(e)) ?? '');
  if (!ext || ext.length > 8 || VIDEO_EXTENSIONS.has(ext)) return asKind;
  return { badge: ext.toUpperCase(), symbol: AUDIO_EXTENSIONS.has(ext) ? 'speaker' : 'file' };
}

export type StateLine =
  | { kind: 'text'; key: string; tone: 'plain' | 'amber' | 'red' | 'green' }
  /** `label`: a string-table key said before the bytes. */
  | { kind: 'bytes'; text: string; label?: string }
  /** `cause`: what went wrong, when the failure's report is known. */
  | { kind: 'failed'; details: boolean; cause?: Cause }
  | { kind: 'completed'; size: string; warning?: string };

export const isResolving = (t: UiTask) => t.status === 'running' && t.progress === 0 && t.size === 0;
/** A download not made because its file was there already and the user chose to keep it. */
export const isSkipped = (t: UiTask) =>
  t.status === 'failed' && t.error?.domain === 'Scheduler' && t.error.kind === 'Skipped';
/** An HLS download whose segments are all in: its reporters stop at 0.9 while it is merged. */
export const isMerging = (t: UiTask) => t.status === 'running' && t.kind === 'm3u8' && t.progress >= 0.9;

function bytesPart(t: UiTask): string {
  return t.size > 0 ? `${formatBytes(t.downloaded)} / ${formatBytes(t.size)}` : formatBytes(t.downloaded);
}

/** The card's one-line state; `home` is the home folder, for the paths a failure names. */
export function stateLine(t: UiTask, home = ''): StateLine {
  if (isResolving(t)) return { kind: 'text', key: 'task.analyzing', tone: 'plain' };
  // Nothing is transferred while the segments are merged: no "0 B/s · 0 B".
  if (isMerging(t)) return { kind: 'text', key: 'task.merging', tone: 'plain' };
  switch (t.status) {
    case 'running':
      return { kind: 'bytes', text: `${formatSpeed(t.speed)} · ${bytesPart(t)}` };
    case 'pending':
      return { kind: 'text', key: 'task.waiting', tone: 'plain' };
    case 'paused':
      return { kind: 'bytes', label: 'task.paused', text: bytesPart(t) };
    case 'failed':
      if (isSkipped(t)) return { kind: 'text', key: 'task.skipped', tone: 'amber' };
      return t.error
        ? { kind: 'failed', details: t.error.message !== '', cause: errorCause(t.error, home) }
        : { kind: 'failed', details: false };
    case 'completed':
      return { kind: 'completed', size: formatBytes(t.size), warning: t.warning };
  }
}

/** Which actions the card offers, in order. */
export function cardActions(t: UiTask): ('reveal' | 'tag' | 'pause' | 'resume' | 'recapture' | 'retry' | 'remove')[] {
  const actions: ('reveal' | 'tag' | 'pause' | 'resume' | 'recapture' | 'retry' | 'remove')[] = [];
  if (t.status === 'completed' && t.filePath) actions.push('reveal', 'tag');
  if (t.status === 'running') actions.push('pause');
  if (t.status === 'paused') actions.push('resume');
  if (t.status === 'failed' && !isSkipped(t)) {
    if (t.pageUrl) actions.push('recapture');
    actions.push('retry');
  }
  actions.push('remove');
  return actions;
}

export function effectiveTag(t: UiTask, defaultTagColor: number): number {
  if (t.status !== 'completed' || !t.filePath) return 0;
  return t.fileTagColor ?? defaultTagColor;
}

export function barWidth(t: UiTask): number {
  return t.status === 'pending' ? 0 : Math.round(t.progress * 100);
}

export function barColor(t: UiTask): string {
  switch (t.status) {
    case 'failed':
      return 'bg-red-500';
    case 'completed':
      return 'bg-green-500';
    case 'running':
      return 'bg-mivo-500';
    default:
      return 'bg-gray-400 dark:bg-gray-500';
  }
}

/** The feedback draft of "Report Issue". */
export function reportDraft(t: UiTask): string {
  return ['[Download Error]', `Task: ${t.name ?? ''}`, `URL: ${t.url ?? ''}`, '', t.error?.message ?? ''].join('\n');
}

/** Status rank of the Downloads list: what needs attention first. */
const RANK: Record<string, number> = { running: 0, pending: 1, paused: 2, failed: 3, completed: 4 };

export function sortForList(list: UiTask[]): UiTask[] {
  return [...list].sort((a, b) => (RANK[a.status] ?? 5) - (RANK[b.status] ?? 5) || b.createdAt - a.createdAt);
}
