// Shapes of the JSON values that the back end's commands take and answer. The records that the back end
// declares (events, settings, task views, argument records, ...) come from `generated.ts`; the shapes
// here are those of answers it builds as generic values, which it declares nowhere else.
export type * from './generated';
import type {
  DiagnosticPack as WrittenDiagnosticPack,
  ErrorReport as WrittenErrorReport,
  Event,
  Rule as WrittenRule,
} from './generated';

// Records that the interface also makes itself, in the looser form it may make them in.

/** A failure as a card shows it: the back end's report, or one the interface made from a failure's text. */
export type ErrorReport = Omit<WrittenErrorReport, 'domain'> & { domain: string };

/** A diagnostic pack; one the interface builds may carry null where the back end leaves the key out. */
export type DiagnosticPack = Omit<WrittenDiagnosticPack, 'headers_json'> & { headers_json?: string | null };

/** A rule as `save_user_rules` reads it back: the flags may be left out (they default). */
export type Rule = Omit<WrittenRule, 'enabled' | 'isDefault'> & Partial<Pick<WrittenRule, 'enabled' | 'isDefault'>>;

/** One core event as delivered in the payload of "mivo-event"; `type` names the variant. */
export type CoreEvent = Event;

/** The event variant whose `type` is `T`. */
export type CoreEventOf<T extends CoreEvent['type']> = Extract<CoreEvent, { type: T }>;

/** The answer of `thumbnail`. */
export type ThumbnailOut = { path: string } | { base64: string };

export interface HistoryEntry {
  id: string;
  url: string;
  path: string;
  name: string;
  size: number;
  completed_at: number;
  error: string | null;
  page_url: string | null;
}

/** The filter of `history`; only the first text member present of the three applies. */
export interface HistoryQuery {
  search?: string;
  url_contains?: string;
  filename_contains?: string;
  limit?: number;
}

export interface PythonInitResult {
  initialized: boolean;
  ytdlp_version: string | null;
  python_path: string;
}

export interface UpdateCheckResult {
  plugin: string;
  installed_version: string | null;
  latest_version: string;
  needs_update: boolean;
  download_size: number;
}

export interface FfmpegStatus {
  installed: boolean;
  path: string | null;
  version: string | null;
  /** The ffmpeg found is the system's own (on PATH), not one the application installed. */
  system?: boolean;
  /** This build has archives to install ffmpeg from. */
  installable?: boolean;
}

export interface VideoFormat {
  format_id: string;
  vcodec?: string;
  resolution?: string;
  filesize?: number;
  filesize_approx?: number;
  video_ext?: string;
  [field: string]: unknown;
}

export interface AudioFormat {
  format_id: string;
  acodec?: string;
  abr?: number;
  filesize?: number;
  filesize_approx?: number;
  audio_ext?: string;
  [field: string]: unknown;
}

export interface SubtitleTrack {
  lang_code: string;
  lang_name: string | null;
  is_auto: boolean;
}

/** The answer of `resolve_url`: what yt-dlp found on a page. */
export interface MediaInfo {
  title: string;
  choices: {
    video: VideoFormat[];
    audio: AudioFormat[];
    default?: { video?: VideoFormat; audio?: AudioFormat };
  };
  subtitles: SubtitleTrack[];
  [field: string]: unknown;
}
