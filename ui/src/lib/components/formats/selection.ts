// The choice logic of the format and subtitle pickers, apart from their drawing.
import type { AudioFormat, MediaInfo, SubtitleTrack, VideoFormat } from '$lib/ipc';
import type { UrlTaskMeta } from '$lib/ipc/generated';

const startsWithAny = (codec: string | undefined, prefixes: string[]) =>
  typeof codec === 'string' && prefixes.some((p) => codec.toLowerCase().startsWith(p));

/** Formats that play natively: H.264 video, AAC audio. */
export const isNativeVideo = (f: VideoFormat) => startsWithAny(f.vcodec, ['avc', 'h264']);
export const isNativeAudio = (f: AudioFormat) => startsWithAny(f.acodec, ['mp4a', 'aac']);

export function shownVideo(info: MediaInfo | null | undefined, nativeOnly: boolean): VideoFormat[] {
  const list = info?.choices?.video ?? [];
  return nativeOnly ? list.filter(isNativeVideo) : list;
}

export function shownAudio(info: MediaInfo | null | undefined, nativeOnly: boolean): AudioFormat[] {
  const list = info?.choices?.audio ?? [];
  return nativeOnly ? list.filter(isNativeAudio) : list;
}

/** Position of the format yt-dlp itself chose within the shown list; -1 when none or not shown. */
export function defaultPosition(
  list: { format_id: string }[],
  chosen: { format_id: string } | undefined | null,
): number {
  if (!chosen) return -1;
  return list.findIndex((f) => f.format_id === chosen.format_id);
}

export interface FormatOutputs {
  videoFormatId: string | undefined;
  audioFormatId: string | undefined;
}

export function formatOutputs(
  open: boolean,
  info: MediaInfo | null | undefined,
  nativeOnly: boolean,
  audioOnly: boolean,
  videoPos: number,
  audioPos: number,
): FormatOutputs {
  if (!open || !info) return { videoFormatId: undefined, audioFormatId: undefined };
  const video = shownVideo(info, nativeOnly);
  const audio = shownAudio(info, nativeOnly);
  return {
    videoFormatId: !audioOnly && videoPos >= 0 && videoPos < video.length ? video[videoPos].format_id : undefined,
    audioFormatId: audioPos >= 0 && audioPos < audio.length ? audio[audioPos].format_id : undefined,
  };
}

/** "avc1.64001f" shows as "avc1"; a missing codec as "?". */
export function codecText(codec: string | undefined | null): string {
  if (!codec) return '?';
  const dot = codec.indexOf('.');
  return dot >= 0 ? codec.slice(0, dot) : codec;
}

const primary = (code: string) => code.split('-')[0].toLowerCase();

/**
 * The subtitle codes picked in advance: for each default language, the first track with that exact
 * code (letter case ignored), else the first with the same primary language.
 */
/**
 * A subtitle track's name in the language of the interface ("Englisch" for "en" in German); the
 * page's own name where the code names no language known here; the code as the last resort.
 */
export function subtitleName(track: Pick<SubtitleTrack, 'lang_code' | 'lang_name'>, locale: string): string {
  const code = track.lang_code;
  try {
    const name = new Intl.DisplayNames([locale], { type: 'language', fallback: 'none' }).of(code);
    if (name) return name;
  } catch {
    // Not a language tag at all.
  }
  const own = track.lang_name?.trim();
  return own && own !== code ? own : code;
}

export function preselectSubtitles(tracks: SubtitleTrack[], defaults: string[]): string[] {
  const chosen: string[] = [];
  for (const code of defaults) {
    const wanted = code.toLowerCase();
    const track =
      tracks.find((t) => t.lang_code.toLowerCase() === wanted) ??
      tracks.find((t) => primary(t.lang_code) === primary(code));
    if (track && !chosen.includes(track.lang_code)) chosen.push(track.lang_code);
  }
  return chosen;
}

/** Whether the automatic tracks open expanded: a chosen code exists only among them. */
export function autoExpanded(tracks: SubtitleTrack[], chosen: string[]): boolean {
  const manual = new Set(tracks.filter((t) => !t.is_auto).map((t) => t.lang_code));
  const auto = new Set(tracks.filter((t) => t.is_auto).map((t) => t.lang_code));
  return chosen.some((code) => auto.has(code) && !manual.has(code));
}

export function toggleCode(chosen: string[], code: string): string[] {
  return chosen.includes(code) ? chosen.filter((c) => c !== code) : [...chosen, code];
}

export interface MetaChoice {
  audioOnly: boolean;
  videoFormatId?: string;
  audioFormatId?: string;
  subtitleLangs: string[];
  subtitlesResolved: boolean;
}

/** The choices the back end is told, in its key order, only the keys that apply. */
export function metaFor(choice: MetaChoice): UrlTaskMeta {
  const meta: UrlTaskMeta = {};
  if (choice.audioOnly) meta.audio_only = true;
  if (!choice.audioOnly && choice.videoFormatId) meta.video_format_id = choice.videoFormatId;
  if (choice.audioFormatId) meta.audio_format_id = choice.audioFormatId;
  if (!choice.audioOnly && choice.subtitlesResolved) meta.subtitle_langs = [...choice.subtitleLangs];
  return meta;
}

/** `metaJson` of `add_url_task`: absent when no key applies. */
export function metaJsonFor(choice: MetaChoice): string | undefined {
  const meta = metaFor(choice);
  return Object.keys(meta).length ? JSON.stringify(meta) : undefined;
}

/**
 * Brings a row to the middle of its own list by scrolling that list alone: `scrollIntoView` would
 * scroll every box around it too, and take the dialog's heading and address field out of view.
 */
export function centreInList(row: HTMLElement): void {
  const list = row.closest<HTMLElement>('[role="listbox"]');
  if (!list) return;
  const offset = row.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
  const target = offset - (list.clientHeight - row.offsetHeight) / 2;
  list.scrollTop = Math.max(0, Math.min(target, list.scrollHeight - list.clientHeight));
}
