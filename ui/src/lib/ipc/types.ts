// Shapes of the JSON values that the back end's commands take and answer.
// Record fields use the back end's own keys (snake_case), the settings record its camelCase keys.

/** Start-up values of the back end, the `args` of `init_core`. */
export interface InitArgs {
  db_path: string;
  data_dir: string;
  concurrent_limit: number;
  throttle_ms: number;
  progress_delta: number;
  bundle_id?: string | null;
}

/** One request to the thumbnail cache, the `input` of `thumbnail`. */
export type ThumbnailIn =
  { mode: 'path'; url: string } | { mode: 'base64'; url: string } | { mode: 'store_base64'; base64: string };

export type ThumbnailOut = { path: string } | { base64: string };

export type TaskStatus = 'Pending' | 'Running' | 'Stopped' | 'Completed' | 'Failed';

/** One entry of `list_tasks`. */
export interface TaskSummary {
  task_id: string;
  status: TaskStatus;
  progress: number;
}

/** The answer of `get_task`; empty for an id the core does not hold. */
export interface TaskView {
  task_id?: string;
  status?: TaskStatus;
  progress?: number;
  speed?: number;
  file_path?: string;
  name?: string;
  url?: string;
  page_url?: string | null;
  kind?: string;
  thumbnail?: string;
  size?: number;
  warning?: string | null;
  completed_at?: number;
  ad_groups_detected?: number;
  ad_cut?: boolean;
  ad_locked?: boolean;
}

export interface ErrorReport {
  domain: string;
  kind: string;
  code: number;
  message: string;
  retryable: boolean;
  requires_user_action: boolean;
  transient: boolean;
  http_status?: number;
  source?: string;
  op_url?: string;
}

/** One core event as delivered in the payload of "mivo-event"; `type` names the variant. */
export interface CoreEvent {
  type: string;
  [field: string]: unknown;
}

/** The user settings record; `get_settings` answers every key. */
export interface AppSettings {
  downloadDir: string;
  concurrentLimit: number;
  bandwidthLimit: number;
  progressUpdateMs: number;
  defaultSegments: number;
  autoClearCompleted: boolean;
  enableNotification: boolean;
  autoUpdateCheck: boolean;
  resumeOnLaunch: boolean;
  autoDownloadQueued: boolean;
  downloadFailRetries: number;
  queueOrder: string;
  autoAcceptPluginRequest: boolean;
  autoRemoveCompletedDays: number;
  trustedSites: string[];
  locale: string;
  defaultTagColor: number;
  m3u8AdAutoCut: boolean;
  defaultSubtitleLangs: string[];
}

export interface Rule {
  id: string;
  domain: string;
  name: string;
  handler: 'm3u8' | 'ytdlp';
  detect: 'm3u8' | 'page';
  urlPattern?: string;
  namingRule?: string;
  enabled?: boolean;
  isDefault?: boolean;
}

export interface DiagnosticPack {
  id: string;
  created_at: number;
  platform: string;
  url: string;
  error_domain: string;
  error_kind: string;
  error_code: number;
  error_message: string;
  http_status: number | null;
  engine: string;
  os_type: string;
  headers_json: string | null;
}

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

export interface ExtensionInfo {
  path: string;
  bundled_version: string;
  installed_version: string;
  was_updated: boolean;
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
