// Generated from the back end's declarations of its JSON records and its command table by the program
// mivo_wire_types: do not edit. After changing a record or a command, refresh it with
// `cmake --build <build folder> --target refresh_wire_types`.

export interface TaskAdded {
  type: 'TaskAdded';
  task_id: string;
  kind: string;
}

export interface TaskStarted {
  type: 'TaskStarted';
  task_id: string;
}

export interface TaskMetaUpdated {
  type: 'TaskMetaUpdated';
  task_id: string;
  name: string | null;
  thumbnail: string | null;
  size: number;
}

export interface TaskResuming {
  type: 'TaskResuming';
  task_id: string;
}

export interface Progress {
  type: 'Progress';
  task_id: string;
  progress: number;
  speed: number;
  eta: number;
  file_url?: string;
}

export interface TaskCompleted {
  type: 'TaskCompleted';
  task_id: string;
  size: number;
  warning?: string;
}

export type ErrorDomain =
  | 'Network'
  | 'Http'
  | 'Filesystem'
  | 'Auth'
  | 'Plugin'
  | 'Bridge'
  | 'Js'
  | 'Db'
  | 'Manifest'
  | 'Scheduler'
  | 'Protocol'
  | 'Unknown';

export interface ErrorReport {
  domain: ErrorDomain;
  kind: string;
  code: number;
  message: string;
  retryable: boolean;
  requires_user_action: boolean;
  transient: boolean;
  http_status?: number;
  source?: string;
  op_url?: string;
  path?: string;
}

export interface TaskFailed {
  type: 'TaskFailed';
  task_id: string;
  code: number;
  message: string;
  error?: ErrorReport;
}

export interface TaskStopped {
  type: 'TaskStopped';
  task_id: string;
}

export interface OperationStarted {
  type: 'OperationStarted';
  task_id: string;
  url: string;
}

export interface OperationCompleted {
  type: 'OperationCompleted';
  task_id: string;
  url: string;
  size: number;
}

export interface OperationFailed {
  type: 'OperationFailed';
  task_id: string;
  url: string;
  code: number;
  message: string;
  error?: ErrorReport;
}

export interface OperationStopped {
  type: 'OperationStopped';
  task_id: string;
  url: string;
}

export interface BrowserDownloadPrompt {
  domain: string | null;
  download_dir: string;
  filename: string;
  handler: string;
  message: string;
  tab_title: string;
  tab_url: string;
  thumbnail: string | null;
  title: string;
  url: string;
}

export interface AlbumFolderPrompt {
  default_folder: string;
  download_dir: string;
  message: string;
  session_id: string;
  tab_title: string;
  title: string;
}

export interface FfmpegInstallPrompt {
  message: string;
  title: string;
  url: string;
}

export interface MediaFileExistsPrompt {
  file_created: string;
  file_size: number;
  filename: string;
  message: string;
  title: string;
}

export interface FileExistsPrompt {
  existing: number;
  path: string;
  total: number;
  url: string;
}

export interface FolderPermissionPrompt {
  path: string;
}

export interface CredentialPrompt {
  insecure?: boolean;
  url: string;
}

export type Prompt =
  | { name: 'browser_download_confirm'; payload: BrowserDownloadPrompt }
  | { name: 'album_folder_confirm'; payload: AlbumFolderPrompt }
  | { name: 'ffmpeg_install'; payload: FfmpegInstallPrompt }
  | { name: 'file_exists'; payload: MediaFileExistsPrompt }
  | { name: 'file_exists'; payload: FileExistsPrompt }
  | { name: 'folder_permission'; payload: FolderPermissionPrompt }
  | { name: 'credential_required'; payload: CredentialPrompt };

export type Request = {
  type: 'Request';
  id: string;
} & Prompt;

export interface OpenUrl {
  type: 'OpenUrl';
  url: string;
}

export interface FailRetry {
  type: 'FailRetry';
  task_id: string;
  url: string;
  incognito: boolean;
}

export interface PluginStdout {
  type: 'PluginStdout';
  plugin_id: string;
  text: string;
}

export interface PluginStderr {
  type: 'PluginStderr';
  plugin_id: string;
  text: string;
}

export interface PluginFailed {
  type: 'PluginFailed';
  plugin_id: string;
  code: number;
  message: string;
  error?: ErrorReport;
}

export interface PluginLoaded {
  type: 'PluginLoaded';
  plugin_id: string;
  plugin_type: string;
  version: string;
}

export interface PluginValidationFailed {
  type: 'PluginValidationFailed';
  plugin_id: string;
  reason: string;
}

export interface PluginExecutionStarted {
  type: 'PluginExecutionStarted';
  plugin_id: string;
  input?: unknown;
}

export interface PluginExecutionCompleted {
  type: 'PluginExecutionCompleted';
  plugin_id: string;
  success: boolean;
  duration_ms: number;
}

export interface TaskAdState {
  type: 'TaskAdState';
  task_id: string;
  groups_detected: number;
  cut: boolean;
  locked: boolean;
}

export interface M3u8PreviewReady {
  type: 'M3u8PreviewReady';
  task_id: string;
  url: string;
}

export interface BrowserRequest {
  type: 'BrowserRequest';
  job_id: string;
  plugin_id: string;
  is_retry: boolean;
  url: string;
  headers: [string, string][];
  tab_url: string;
  tab_title: string;
  filename: string | null;
  meta_image: string | null;
  incognito: boolean;
  payload: string | null;
  retry_task_id: string | null;
}

export interface StorageNotice {
  type: 'StorageNotice';
  kind: string;
  detail: string;
}

export type Event =
  | TaskAdded
  | TaskStarted
  | TaskMetaUpdated
  | TaskResuming
  | Progress
  | TaskCompleted
  | TaskFailed
  | TaskStopped
  | OperationStarted
  | OperationCompleted
  | OperationFailed
  | OperationStopped
  | Request
  | OpenUrl
  | FailRetry
  | PluginStdout
  | PluginStderr
  | PluginFailed
  | PluginLoaded
  | PluginValidationFailed
  | PluginExecutionStarted
  | PluginExecutionCompleted
  | TaskAdState
  | M3u8PreviewReady
  | BrowserRequest
  | StorageNotice;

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

export interface TaskSummary {
  task_id: string;
  status: string;
  progress: number;
}

export interface TaskView {
  ad_cut: boolean;
  ad_groups_detected: number;
  ad_locked: boolean;
  completed_at: number | null;
  downloaded: number;
  error: ErrorReport | null;
  file_path: string | null;
  kind: string;
  name: string | null;
  page_url: string | null;
  progress: number;
  size: number;
  speed: number;
  status: string;
  task_id: string;
  thumbnail: string | null;
  url: string | null;
  warning: string | null;
}

export interface UrlTaskMeta {
  name?: string | null;
  thumbnail?: string | null;
  output_dir?: string | null;
  payload?: string | null;
  page_url?: string | null;
  audio_only?: boolean | null;
  video_format_id?: string | null;
  audio_format_id?: string | null;
  subtitle_langs?: string[] | null;
  title?: string | null;
}

export interface ConsentAnswer {
  accepted?: boolean;
}

export interface BrowserDownloadAnswer {
  accepted?: boolean;
  filename?: string | null;
  download_dir?: string | null;
  trust_site?: boolean;
  audio_only?: boolean;
  video_format_id?: string | null;
  audio_format_id?: string | null;
  subtitle_langs?: string[] | null;
}

export interface AlbumFolderAnswer {
  accepted?: boolean;
  folder_name?: string | null;
}

export interface InitArgs {
  db_path: string;
  data_dir: string;
  concurrent_limit: number;
  throttle_ms: number;
  progress_delta: number;
  bundle_id?: string | null;
}

export interface HistoryEntry {
  completed_at: number;
  error: string | null;
  id: string;
  name: string;
  page_url: string | null;
  path: string;
  size: number;
  url: string;
}

export interface HistoryList {
  entries: HistoryEntry[];
}

export interface RuleHit {
  plugin_id: string;
  require_extension: string | null;
  rule_id: string;
}

export interface ThumbnailInPath {
  mode: 'path';
  url: string;
}

export interface ThumbnailInBase64 {
  mode: 'base64';
  url: string;
}

export interface ThumbnailInStoreBase64 {
  mode: 'store_base64';
  base64: string;
}

export type ThumbnailIn = ThumbnailInPath | ThumbnailInBase64 | ThumbnailInStoreBase64;

export interface ThumbnailFile {
  path: string;
}

export interface ThumbnailData {
  base64: string;
}

export interface WsStartArgs {
  app_version: string;
  device_id: string;
  bundled_extension_version?: string | null;
}

export interface PythonInitArgs {
  bundle_id: string;
  resources_dir?: string | null;
}

export interface PythonInitResult {
  initialized: boolean;
  python_path: string;
  ytdlp_version: string | null;
}

export interface YtdlpVersion {
  version: string;
}

export interface UpdateCheckResult {
  download_size: number;
  installed_version: string | null;
  latest_version: string;
  needs_update: boolean;
  plugin: string;
}

export interface PythonStatus {
  initialized: boolean;
}

export interface FfmpegStatus {
  installable: boolean;
  installed: boolean;
  path: string | null;
  system: boolean;
  version: string | null;
}

export interface FfmpegInstalled {
  installed: boolean;
  path: string;
}

export interface AudioFormat {
  abr?: number;
  acodec?: string;
  asr?: number;
  audio_ext: string;
  filesize?: number;
  filesize_approx?: number;
  format_id: string;
  format_note?: string;
  fragments?: string[];
  http_headers: Record<string, string>;
  protocol: string;
  tbr?: number;
  url: string;
}

export interface VideoFormat {
  filesize?: number;
  filesize_approx?: number;
  format_id: string;
  format_note?: string;
  fragments?: string[];
  http_headers: Record<string, string>;
  protocol: string;
  resolution?: string;
  tbr?: number;
  url: string;
  vcodec?: string;
  video_ext: string;
}

export interface FormatSelection {
  audio?: AudioFormat;
  video?: VideoFormat;
}

export interface FormatChoices {
  audio: AudioFormat[];
  default?: FormatSelection;
  video: VideoFormat[];
}

export interface SubtitleTrack {
  ext: string;
  is_auto: boolean;
  lang_code: string;
  lang_name?: string;
  url: string;
}

export interface MediaInfo {
  choices: FormatChoices;
  description?: string;
  duration?: number;
  duration_string?: string;
  subtitles?: SubtitleTrack[];
  thumbnail?: string;
  title: string;
  uploader?: string;
}

export interface Rule {
  id: string;
  domain: string;
  name: string;
  handler: string;
  detect: string;
  urlPattern?: string;
  namingRule?: string;
  enabled: boolean;
  isDefault: boolean;
}

export interface ExtensionInfo {
  path: string;
  bundled_version: string;
  installed_version: string;
  was_updated: boolean;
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
  headers_json?: string;
}

/** The `mivo` commands, sent as "plugin:mivo|{name}": the argument object and the answer of each. */
export interface MivoCommands {
  init_core: {
    args: { args: InitArgs };
    answer: null;
  };
  add_url_task: {
    args: { url: string; headersJson?: string | null; metaJson?: string | null };
    answer: string;
  };
  add_custom_task: {
    args: { manifestJson: string };
    answer: string;
  };
  pause_task: {
    args: { taskId: string };
    answer: boolean;
  };
  remove_task: {
    args: { taskId: string; removeFiles: boolean };
    answer: boolean;
  };
  list_tasks: {
    args: Record<string, never>;
    answer: TaskSummary[];
  };
  pause_all: {
    args: Record<string, never>;
    answer: number;
  };
  resume_task: {
    args: { taskId: string };
    answer: boolean;
  };
  resume_all: {
    args: Record<string, never>;
    answer: number;
  };
  reset_and_resume: {
    args: { taskId: string };
    answer: boolean;
  };
  clear_completed: {
    args: Record<string, never>;
    answer: number;
  };
  count_aged_completed: {
    args: { since: number; until: number };
    answer: number;
  };
  get_task: {
    args: { taskId: string };
    answer: Partial<TaskView>;
  };
  history: {
    args: { queryJson?: string | null };
    answer: HistoryList;
  };
  delete_history: {
    args: { id: string };
    answer: null;
  };
  delete_history_before: {
    args: { cutoff: number };
    answer: null;
  };
  load_rules: {
    args: { dir: string };
    answer: boolean;
  };
  rule_hit: {
    args: { url: string };
    answer: Partial<RuleHit>;
  };
  load_plugin_list: {
    args: { pluginListJson: string };
    answer: boolean;
  };
  execute_plugin_cmd: {
    args: { pluginId: string; args: string[] };
    answer: number;
  };
  preview: {
    args: { url: string; headersJson?: string | null };
    answer: unknown;
  };
  respond_event: {
    args: { id: string; payloadJson: string };
    answer: boolean;
  };
  open_url: {
    args: { url: string };
    answer: null;
  };
  fail_retry: {
    args: { taskId: string; url: string; incognito: boolean };
    answer: null;
  };
  reveal_in_finder: {
    args: { path: string };
    answer: null;
  };
  thumbnail: {
    args: { input: ThumbnailIn };
    answer: ThumbnailFile | ThumbnailData;
  };
  start_ws_server: {
    args: { args: WsStartArgs };
    answer: number;
  };
  stop_ws_server: {
    args: Record<string, never>;
    answer: null;
  };
  ws_server_port: {
    args: Record<string, never>;
    answer: number | null;
  };
  init_python: {
    args: { args: PythonInitArgs };
    answer: PythonInitResult;
  };
  ensure_ytdlp: {
    args: { args: PythonInitArgs };
    answer: YtdlpVersion;
  };
  check_ytdlp_update: {
    args: { args: PythonInitArgs };
    answer: UpdateCheckResult;
  };
  python_status: {
    args: Record<string, never>;
    answer: PythonStatus;
  };
  ffmpeg_status: {
    args: Record<string, never>;
    answer: FfmpegStatus;
  };
  install_ffmpeg: {
    args: Record<string, never>;
    answer: FfmpegInstalled;
  };
  resolve_url: {
    args: { url: string };
    answer: MediaInfo;
  };
  get_settings: {
    args: Record<string, never>;
    answer: AppSettings;
  };
  update_settings: {
    args: { settingsJson: string };
    answer: null;
  };
  get_rules: {
    args: Record<string, never>;
    answer: Rule[];
  };
  get_user_rules: {
    args: Record<string, never>;
    answer: Rule[];
  };
  save_user_rules: {
    args: { rulesJson: string };
    answer: null;
  };
  setup_extension: {
    args: { zipPath: string; appDataDir: string };
    answer: ExtensionInfo;
  };
  get_extension_info: {
    args: { zipPath: string; appDataDir: string };
    answer: ExtensionInfo | null;
  };
  focus_window: {
    args: Record<string, never>;
    answer: null;
  };
  set_file_tag: {
    args: { path: string; color: number };
    answer: null;
  };
  path_exists: {
    args: { path: string };
    answer: boolean;
  };
  list_diagnostic_packs: {
    args: Record<string, never>;
    answer: DiagnosticPack[];
  };
  delete_diagnostic_pack: {
    args: { id: string };
    answer: null;
  };
  cleanup_diagnostic_packs: {
    args: Record<string, never>;
    answer: null;
  };
  set_task_ad_cut: {
    args: { taskId: string; cut: boolean };
    answer: null;
  };
}

export type MivoCommand = keyof MivoCommands;

/** The command names in the order the back end registers them. */
export const MIVO_COMMANDS = [
  'init_core',
  'add_url_task',
  'add_custom_task',
  'pause_task',
  'remove_task',
  'list_tasks',
  'pause_all',
  'resume_task',
  'resume_all',
  'reset_and_resume',
  'clear_completed',
  'count_aged_completed',
  'get_task',
  'history',
  'delete_history',
  'delete_history_before',
  'load_rules',
  'rule_hit',
  'load_plugin_list',
  'execute_plugin_cmd',
  'preview',
  'respond_event',
  'open_url',
  'fail_retry',
  'reveal_in_finder',
  'thumbnail',
  'start_ws_server',
  'stop_ws_server',
  'ws_server_port',
  'init_python',
  'ensure_ytdlp',
  'check_ytdlp_update',
  'python_status',
  'ffmpeg_status',
  'install_ffmpeg',
  'resolve_url',
  'get_settings',
  'update_settings',
  'get_rules',
  'get_user_rules',
  'save_user_rules',
  'setup_extension',
  'get_extension_info',
  'focus_window',
  'set_file_tag',
  'path_exists',
  'list_diagnostic_packs',
  'delete_diagnostic_pack',
  'cleanup_diagnostic_packs',
  'set_task_ad_cut',
] as const satisfies readonly MivoCommand[];
