// The one client of the back end's `mivo` commands, shared by every screen, store and dialog.
import { invoke, listen, type Unlisten } from './bridge';
import type { MivoCommand, MivoCommands } from './generated';
import type {
  AppSettings,
  CoreEvent,
  DiagnosticPack,
  ExtensionInfo,
  FfmpegInstalled,
  FfmpegStatus,
  HistoryEntry,
  HistoryQuery,
  InitArgs,
  MediaInfo,
  PythonInitResult,
  PythonStatus,
  Rule,
  RuleHit,
  TaskSummary,
  TaskView,
  ThumbnailData,
  ThumbnailFile,
  ThumbnailIn,
  UpdateCheckResult,
  YtdlpVersion,
} from './types';

export const MIVO_EVENT = 'mivo-event';

export type CoreEventHandler = (event: CoreEvent) => void;

type ArgsOf<C extends MivoCommand> = MivoCommands[C]['args'];
type AnswerOf<C extends MivoCommand> = MivoCommands[C]['answer'];

/** Sends one command with its argument object (left out when the command takes none) and resolves with its answer. */
function mivo<C extends MivoCommand>(
  command: C,
  ...args: Record<string, never> extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>]
): Promise<AnswerOf<C>> {
  return invoke<AnswerOf<C>>(`plugin:mivo|${command}`, args[0] ?? {});
}

/** Brings the main window forward; the root layout calls it for browser consent prompts. */
export async function focusWindow(): Promise<void> {
  await mivo('focus_window');
}

export class CoreClient {
  /** Handlers that receive the payload of every "mivo-event", in the order they were added. */
  readonly eventHandlers = new Set<CoreEventHandler>();
  private listener: Promise<Unlisten> | null = null;

  // Tasks

  async init(args: InitArgs): Promise<void> {
    await mivo('init_core', { args });
  }

  addUrlTask(url: string, headersJson?: string, metaJson?: string): Promise<string> {
    return mivo('add_url_task', { url, headersJson, metaJson });
  }

  addCustomTask(manifestJson: string): Promise<string> {
    return mivo('add_custom_task', { manifestJson });
  }

  pauseTask(taskId: string): Promise<boolean> {
    return mivo('pause_task', { taskId });
  }

  resumeTask(taskId: string): Promise<boolean> {
    return mivo('resume_task', { taskId });
  }

  resetAndResume(taskId: string): Promise<boolean> {
    return mivo('reset_and_resume', { taskId });
  }

  removeTask(taskId: string, removeFiles = false): Promise<boolean> {
    return mivo('remove_task', { taskId, removeFiles });
  }

  pauseAll(): Promise<number> {
    return mivo('pause_all');
  }

  resumeAll(): Promise<number> {
    return mivo('resume_all');
  }

  clearCompleted(): Promise<number> {
    return mivo('clear_completed');
  }

  /** Completed tasks whose last update lies in (since, until], both in Unix seconds. */
  countAgedCompleted(since: number, until: number): Promise<number> {
    return mivo('count_aged_completed', { since, until });
  }

  async setTaskAdCut(taskId: string, cut: boolean): Promise<void> {
    await mivo('set_task_ad_cut', { taskId, cut });
  }

  listTasks(): Promise<TaskSummary[]> {
    return mivo('list_tasks');
  }

  /** Empty for an id the back end does not hold. */
  getTask(taskId: string): Promise<Partial<TaskView>> {
    return mivo('get_task', { taskId });
  }

  // History

  async history(query?: HistoryQuery): Promise<HistoryEntry[]> {
    const answer = await mivo('history', { queryJson: query === undefined ? undefined : JSON.stringify(query) });
    // An answer without a list shows an empty history.
    return answer?.entries ?? [];
  }

  async deleteHistory(id: string): Promise<void> {
    await mivo('delete_history', { id });
  }

  async deleteHistoryBefore(cutoff: number): Promise<void> {
    await mivo('delete_history_before', { cutoff });
  }

  // Page preview, rules and plugins

  /** The resolver's own description of the page (free-form: a job manifest without the Python runtime). */
  preview(url: string, headersJson?: string): Promise<unknown> {
    return mivo('preview', { url, headersJson });
  }

  /** Resolves a page into a job manifest, lays `options` over its options and adds it as a task. */
  async previewAndAdd(url: string, options?: Record<string, unknown>): Promise<string> {
    const manifest = (await this.preview(url)) as Record<string, unknown>;
    if (options) {
      const current = (manifest.options ?? {}) as Record<string, unknown>;
      manifest.options = { ...current, ...options };
    }
    return this.addCustomTask(JSON.stringify(manifest));
  }

  loadRules(dir: string): Promise<boolean> {
    return mivo('load_rules', { dir });
  }

  /** Empty when no rule entry serves the URL's host. */
  ruleHit(url: string): Promise<Partial<RuleHit>> {
    return mivo('rule_hit', { url });
  }

  loadPluginList(pluginListJson: string): Promise<boolean> {
    return mivo('load_plugin_list', { pluginListJson });
  }

  executePluginCmd(pluginId: string, args: string[]): Promise<number> {
    return mivo('execute_plugin_cmd', { pluginId, args });
  }

  // Prompts, links and files

  respondEvent(id: string, payload: unknown): Promise<boolean> {
    return mivo('respond_event', { id, payloadJson: JSON.stringify(payload) });
  }

  openUrl(url: string): Promise<unknown> {
    return mivo('open_url', { url });
  }

  failRetry(taskId: string, url: string, incognito = false): Promise<unknown> {
    return mivo('fail_retry', { taskId, url, incognito });
  }

  revealInFinder(path: string): Promise<unknown> {
    return mivo('reveal_in_finder', { path });
  }

  thumbnail(input: ThumbnailIn): Promise<ThumbnailFile | ThumbnailData> {
    return mivo('thumbnail', { input });
  }

  setFileTag(path: string, color: number): Promise<unknown> {
    return mivo('set_file_tag', { path, color });
  }

  pathExists(path: string): Promise<boolean> {
    return mivo('path_exists', { path });
  }

  // Browser bridge

  startWsServer(appVersion: string, deviceId: string, bundledExtensionVersion?: string | null): Promise<number> {
    return mivo('start_ws_server', {
      args: {
        app_version: appVersion,
        device_id: deviceId,
        bundled_extension_version: bundledExtensionVersion || null,
      },
    });
  }

  stopWsServer(): Promise<unknown> {
    return mivo('stop_ws_server');
  }

  wsServerPort(): Promise<number | null> {
    return mivo('ws_server_port');
  }

  setupExtension(zipPath: string, appDataDir: string): Promise<ExtensionInfo> {
    return mivo('setup_extension', { zipPath, appDataDir });
  }

  getExtensionInfo(zipPath: string, appDataDir: string): Promise<ExtensionInfo | null> {
    return mivo('get_extension_info', { zipPath, appDataDir });
  }

  // Managed tools

  initPython(bundleId: string, resourcesDir?: string | null): Promise<PythonInitResult> {
    return mivo('init_python', { args: { bundle_id: bundleId, resources_dir: resourcesDir ?? null } });
  }

  ensureYtdlp(bundleId: string): Promise<YtdlpVersion> {
    return mivo('ensure_ytdlp', { args: { bundle_id: bundleId } });
  }

  checkYtdlpUpdate(bundleId: string): Promise<UpdateCheckResult> {
    return mivo('check_ytdlp_update', { args: { bundle_id: bundleId } });
  }

  pythonStatus(): Promise<PythonStatus> {
    return mivo('python_status');
  }

  ffmpegStatus(): Promise<FfmpegStatus> {
    return mivo('ffmpeg_status');
  }

  installFfmpeg(): Promise<FfmpegInstalled> {
    return mivo('install_ffmpeg');
  }

  resolveUrl(url: string): Promise<MediaInfo> {
    return mivo('resolve_url', { url });
  }

  // Settings and rules

  getSettings(): Promise<AppSettings> {
    return mivo('get_settings');
  }

  updateSettings(settings: object): Promise<unknown> {
    return mivo('update_settings', { settingsJson: JSON.stringify(settings) });
  }

  getRules(): Promise<Rule[]> {
    return mivo('get_rules');
  }

  getUserRules(): Promise<Rule[]> {
    return mivo('get_user_rules');
  }

  saveUserRules(rules: Rule[]): Promise<unknown> {
    return mivo('save_user_rules', { rulesJson: JSON.stringify(rules) });
  }

  // Diagnostic packs

  listDiagnosticPacks(): Promise<DiagnosticPack[]> {
    return mivo('list_diagnostic_packs');
  }

  deleteDiagnosticPack(id: string): Promise<unknown> {
    return mivo('delete_diagnostic_pack', { id });
  }

  cleanupDiagnosticPacks(): Promise<unknown> {
    return mivo('cleanup_diagnostic_packs');
  }

  // Events

  /** Subscribes to "mivo-event" once; later calls reuse the subscription. */
  async startEventListener(): Promise<void> {
    if (!this.listener) {
      const pending = listen<CoreEvent>(MIVO_EVENT, (e) => this.deliver(e.payload));
      this.listener = pending;
      pending.catch(() => {
        // A failed subscription must not block a later attempt.
        if (this.listener === pending) this.listener = null;
      });
    }
    await this.listener;
  }

  /** Adds a handler for every core event; returns its remover. */
  onEvent(handler: CoreEventHandler): () => void {
    this.eventHandlers.add(handler);
    return () => {
      this.eventHandlers.delete(handler);
    };
  }

  /** Removes the listener and every handler, so a later `startEventListener` subscribes anew. */
  async dispose(): Promise<void> {
    const pending = this.listener;
    this.listener = null;
    this.eventHandlers.clear();
    if (!pending) return;
    try {
      const unlisten = await pending;
      await unlisten();
    } catch (error) {
      console.warn('[ipc] removing the event listener failed:', error);
    }
  }

  private deliver(event: CoreEvent): void {
    // A snapshot, so handlers that add or remove handlers do not change this delivery.
    for (const handler of [...this.eventHandlers]) {
      try {
        handler(event);
      } catch (error) {
        console.error('Event handler error:', error);
      }
    }
  }
}

export const coreClient = new CoreClient();
