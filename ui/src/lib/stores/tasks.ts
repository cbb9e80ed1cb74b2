// The interface's picture of the back end's tasks: filled from `list_tasks` at start-up and kept
// current by applying every "mivo-event" in arrival order. Screens read it; none asks the back end.
import { derived, writable, type Readable, type Writable } from 'svelte/store';
import { coreClient, type CoreClient, type CoreEvent, type ErrorReport, type TaskView } from '$lib/ipc';
import { translate } from '$lib/i18n/translate.svelte';
import { urlLabel } from '$lib/components/tasks/card';
import { consentFromEvent, enqueueConsent, type ConsentRequest } from './consent';
import { paced } from './paced';
import { DEFAULT_SETTINGS, settings } from './settings';

export type UiStatus = 'pending' | 'running' | 'paused' | 'completed' | 'failed';

export interface UiTask {
  id: string;
  name?: string;
  url?: string;
  pageUrl?: string;
  kind: string;
  status: UiStatus;
  progress: number;
  speed: number;
  eta: number;
  size: number;
  downloaded: number;
  thumbnail?: string;
  filePath?: string;
  error?: ErrorReport;
  warning?: string;
  completedAt?: number;
  createdAt: number;
  previewUrl?: string;
  adGroupsDetected?: number;
  adCut?: boolean;
  adLocked?: boolean;
  /** The colour tag chosen on the card; the store itself never sets it. */
  fileTagColor?: number;
}

export type TaskMap = Map<string, UiTask>;

/** Back-end task status to interface status; anything unknown waits as "pending". */
export function mapStatus(status: unknown): UiStatus {
  switch (String(status ?? '').toLowerCase()) {
    case 'running':
      return 'running';
    case 'stopped':
    case 'paused':
      return 'paused';
    case 'completed':
      return 'completed';
    case 'failed':
      return 'failed';
    default:
      return 'pending';
  }
}

export interface TaskStoreDeps {
  client?: Pick<CoreClient, 'getTask' | 'listTasks'>;
  translate?: (key: string) => string;
  now?: () => number;
  onConsent?: (request: ConsentRequest) => void;
}

export interface TaskStore extends Writable<TaskMap> {
  taskList: Readable<UiTask[]>;
  activeTasks: Readable<UiTask[]>;
  pausedTasks: Readable<UiTask[]>;
  completedTasks: Readable<UiTask[]>;
  failedTasks: Readable<UiTask[]>;
  activeCount: Readable<number>;
  totalSpeed: Readable<number>;
  /** `taskList` as the Downloads screen draws it: progress numbers follow at a steady pace. */
  shownTaskList: Readable<UiTask[]>;
  /** The summed speed of the active tasks of `shownTaskList`. */
  shownSpeed: Readable<number>;
  handleEvent(event: CoreEvent): void;
  refresh(): Promise<void>;
  remove(id: string): void;
  cleanupExpired(days: number): void;
  clear(): void;
  /** Lays `patch` over the record of `id`; an unknown id is left alone. */
  patch(id: string, patch: Partial<UiTask>): void;
  /**
   * What names the download of `id` to the user: its own name, else a label made from its URL; never
   * the placeholder shown while it is analysed. '' for an unknown id or while nothing is known.
   */
  nameOf(id: string): string;
}

/** An empty or missing text is none. */
const text = (v: string | null | undefined): string | undefined => v || undefined;
/** A task view may lack a number (an unknown id answers {}), or hold null for one that is not finite. */
const num = (v: number | null | undefined): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

const isActive = (t: UiTask) => t.status === 'running' || t.status === 'pending';
/** The summed speed of the active tasks of `list`. */
const activeSpeed = (list: readonly UiTask[]) => list.reduce((sum, t) => sum + (isActive(t) ? t.speed || 0 : 0), 0);

/** What running downloads change several times a second. */
const PROGRESS_FIELDS: ReadonlySet<string> = new Set(['progress', 'speed', 'eta', 'downloaded']);

// The choices the Performance settings offer; a value edited by hand outside them is held to them.
const MIN_PROGRESS_REFRESH_MS = 100;
const MAX_PROGRESS_REFRESH_MS = 1000;

/**
 * How often the Downloads screen redraws changed progress numbers: the setting "progressUpdateMs",
 * which is also how often the back end reports each task's progress, so every report shows while
 * hundreds of tasks cost a few redraws a second, not one per frame. Anything else that changes (a
 * task added, started, finished, renamed) shows at the next frame.
 */
export function progressRefreshMs(setting: unknown): number {
  return typeof setting === 'number' && Number.isFinite(setting) && setting > 0
    ? Math.min(Math.max(setting, MIN_PROGRESS_REFRESH_MS), MAX_PROGRESS_REFRESH_MS)
    : DEFAULT_SETTINGS.progressUpdateMs;
}

/** True when `next` holds the same tasks as `shown`, differing only in progress numbers. */
export function onlyProgressDiffers(shown: TaskMap, next: TaskMap): boolean {
  if (shown.size !== next.size) return false;
  for (const [id, record] of next) {
    const before = shown.get(id);
    if (before === record) continue;
    if (!before) return false;
    const a = before as unknown as Record<string, unknown>;
    const b = record as unknown as Record<string, unknown>;
    const keys = Object.keys(b);
    if (keys.length !== Object.keys(a).length) return false;
    for (const key of keys) if (!PROGRESS_FIELDS.has(key) && a[key] !== b[key]) return false;
  }
  return true;
}

/** The settings' progress interval as a pace, kept current by one subscription. */
function settingsPace(): () => number {
  let pace = DEFAULT_SETTINGS.progressUpdateMs;
  settings.subscribe((value) => (pace = progressRefreshMs(value.progressUpdateMs)));
  return () => pace;
}

export function createTaskStore(deps: TaskStoreDeps = {}): TaskStore {
  const client = deps.client ?? coreClient;
  const tr = deps.translate ?? ((key: string) => translate(key));
  const now = deps.now ?? Date.now;
  // When each task came, never the same for two: tasks added or loaded in one millisecond keep their order.
  let lastStamp = -Infinity;
  const nextStamp = () => (lastStamp = Math.max(now(), lastStamp + 1));
  const onConsent = deps.onConsent ?? enqueueConsent;
  const progressRefresh = settingsPace();

  // Events change `state` at once, in arrival order; readers are told at most once per frame, so a
  // burst of progress events costs one pass of the lists and one redraw, not one per event.
  // Between two publications the changes go into one private copy of the map (`draft`), so an
  // event costs the same whatever the number of tasks; a map once handed to readers never changes.
  let state: TaskMap = new Map();
  let draft = false;
  const store = writable<TaskMap>(state);
  let pending = false;
  let frame: number | undefined;
  let backstop: ReturnType<typeof setTimeout> | undefined;

  function flush(): void {
    if (!pending) return;
    pending = false;
    draft = false;
    if (frame !== undefined && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
    clearTimeout(backstop);
    frame = backstop = undefined;
    store.set(state);
  }

  function schedule(): void {
    if (pending) return;
    pending = true;
    if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flush);
    // Frames stop while the window is hidden; the stores must still follow.
    backstop = setTimeout(flush, 100);
  }

  function publish(next: TaskMap): void {
    state = next;
    draft = false;
    schedule();
  }

  /** The map to change in place: the private copy, made on the first change since the last publication. */
  function editable(): TaskMap {
    if (!draft) {
      state = new Map(state);
      draft = true;
    }
    return state;
  }

  const set = (next: TaskMap): void => publish(next);
  const update = (fn: (map: TaskMap) => TaskMap): void => publish(fn(state));
  // A new reader first sees everything applied so far.
  const subscribe: Writable<TaskMap>['subscribe'] = (run, invalidate) => {
    flush();
    return store.subscribe(run, invalidate);
  };

  // Objects always count as changed for a store, so an update that changes nothing must not run.
  function patch(id: string, fields: Partial<UiTask>): void {
    const current = state.get(id);
    if (!current) return;
    if ('name' in fields) unnamed.delete(id);
    const record: UiTask = { ...current };
    for (const [key, value] of Object.entries(fields) as [keyof UiTask, unknown][]) {
      if (value === undefined) delete record[key];
      else (record as unknown as Record<string, unknown>)[key] = value;
    }
    editable().set(id, record);
    schedule();
  }

  // Tasks whose name is still the placeholder of a new task, not a name of their own.
  const unnamed = new Set<string>();

  function nameOf(id: string): string {
    const record = state.get(id);
    if (!record) return '';
    return (unnamed.has(id) ? '' : record.name) || urlLabel(record.url);
  }

  function insert(record: UiTask): void {
    editable().set(record.id, record);
    schedule();
  }

  function fetchView(id: string, apply: (view: Partial<TaskView>) => void): void {
    client.getTask(id).then(apply, () => {
      // The record stays as the event made it.
    });
  }

  function handleEvent(event: CoreEvent): void {
    switch (event.type) {
      case 'TaskAdded': {
        const id = event.task_id;
        unnamed.add(id);
        insert({
          id,
          name: tr('task.analyzing'),
          url: '',
          kind: event.kind,
          status: 'pending',
          progress: 0,
          speed: 0,
          eta: 0,
          size: 0,
          downloaded: 0,
          createdAt: nextStamp(),
        });
        fetchView(id, (view) =>
          patch(id, {
            name: text(view.name),
            url: text(view.url),
            pageUrl: text(view.page_url),
            thumbnail: text(view.thumbnail),
          }),
        );
        return;
      }
      case 'TaskStarted':
        // A failed task started again has no failure any more.
        patch(event.task_id, { status: 'running', error: undefined });
        return;
      case 'TaskResuming':
        // A resumed task waits for its download permit as a new one does; TaskStarted runs it.
        patch(event.task_id, { status: 'pending', speed: 0 });
        return;
      case 'TaskMetaUpdated': {
        // Only what the update knows: an empty name, thumbnail or size keeps the current one.
        const fields: Partial<UiTask> = {};
        if (event.name) fields.name = event.name;
        if (event.thumbnail) fields.thumbnail = event.thumbnail;
        if (event.size > 0) fields.size = event.size;
        if (Object.keys(fields).length) patch(event.task_id, fields);
        return;
      }
      case 'Progress': {
        const current = state.get(event.task_id);
        if (!current) return;
        const size = current.size || 0;
        const { progress, eta } = event;
        patch(event.task_id, {
          status: current.status === 'pending' ? 'running' : current.status,
          progress,
          speed: event.speed,
          eta: size > 0 ? eta : 0,
          downloaded: size > 0 ? Math.round(size * progress) : eta > 0 ? eta : 0,
        });
        return;
      }
      case 'TaskCompleted': {
        const id = event.task_id;
        patch(id, {
          status: 'completed',
          progress: 1,
          speed: 0,
          eta: 0,
          size: event.size,
          downloaded: event.size,
          completedAt: now(),
          warning: text(event.warning),
          previewUrl: undefined,
        });
        fetchView(id, (view) => patch(id, { filePath: text(view.file_path) }));
        return;
      }
      case 'TaskFailed': {
        // A failure without a report of its own is of no known kind: its text is all there is.
        const error: ErrorReport = event.error ?? {
          domain: 'Unknown',
          kind: 'Other',
          code: event.code,
          message: event.message,
          retryable: false,
          requires_user_action: false,
          transient: false,
        };
        patch(event.task_id, { status: 'failed', speed: 0, error });
        return;
      }
      case 'TaskStopped':
        patch(event.task_id, { status: 'paused', speed: 0 });
        return;
      case 'TaskAdState':
        patch(event.task_id, {
          adGroupsDetected: event.groups_detected,
          adCut: event.cut,
          adLocked: event.locked,
        });
        return;
      case 'M3u8PreviewReady':
        patch(event.task_id, { previewUrl: text(event.url) });
        return;
      case 'Request':
        onConsent(consentFromEvent(event));
        return;
      default:
        // "BrowserRequest" and the plugin and storage events change nothing here.
        return;
    }
  }

  async function refresh(): Promise<void> {
    try {
      const summaries = await client.listTasks();
      // Ids only: records that events add meanwhile are not in the snapshot.
      const snapshot = new Set(state.keys());
      // The back end lists its tasks in the order they were added: the cards keep that order, also for
      // tasks completed in another order.
      for (const summary of summaries) {
        const id = summary.task_id;
        if (snapshot.has(id)) {
          patch(id, { status: mapStatus(summary.status), progress: num(summary.progress) });
          continue;
        }
        const view = await client.getTask(id);
        const completedAt = num(view.completed_at) > 0 ? num(view.completed_at) * 1000 : undefined;
        const size = num(view.size);
        const progress = num(summary.progress);
        const status = mapStatus(summary.status);
        insert({
          id,
          // Unset when the back end has none, so the card titles it by its URL.
          name: text(view.name),
          url: text(view.url) ?? '',
          pageUrl: text(view.page_url),
          kind: text(view.kind) ?? '',
          status,
          progress,
          speed: num(view.speed),
          eta: 0,
          size,
          // Counted by the back end as a Progress event would count it (a stream's from its segments on disk).
          downloaded: num(view.downloaded),
          thumbnail: text(view.thumbnail),
          filePath: text(view.file_path),
          // The failure as it was reported when it happened, kept by the back end across starts.
          error: status === 'failed' ? (view.error ?? undefined) : undefined,
          completedAt,
          createdAt: nextStamp(),
          adGroupsDetected: num(view.ad_groups_detected) > 0 ? num(view.ad_groups_detected) : undefined,
          adCut: view.ad_cut,
          adLocked: view.ad_locked,
        });
      }
    } catch (error) {
      console.error('Failed to refresh tasks:', error);
    }
  }

  function remove(id: string): void {
    if (!state.has(id)) return;
    editable().delete(id);
    schedule();
  }

  function cleanupExpired(days: number): void {
    if (!(days > 0)) return;
    const cutoff = now() - days * 86_400_000;
    const map = state;
    const next = new Map(map);
    for (const [id, task] of map) {
      if (task.status === 'completed' && task.completedAt !== undefined && task.completedAt < cutoff) next.delete(id);
    }
    if (next.size !== map.size) set(next);
  }

  const source = { subscribe };
  // Array sort is stable: equal times keep the map's insertion order.
  const listInOrder = (map: TaskMap) => [...map.values()].sort((a, b) => a.createdAt - b.createdAt);
  const taskList = derived(source, listInOrder);
  const byStatus = (...statuses: UiStatus[]) =>
    derived(source, (map) => [...map.values()].filter((t) => statuses.includes(t.status)));
  const activeTasks = byStatus('running', 'pending');
  const shownTaskList = derived(
    paced(source, progressRefresh, (shown, next) => !onlyProgressDiffers(shown, next)),
    listInOrder,
  );

  return {
    subscribe,
    set,
    update,
    taskList,
    activeTasks,
    pausedTasks: byStatus('paused'),
    completedTasks: byStatus('completed'),
    failedTasks: byStatus('failed'),
    activeCount: derived(activeTasks, (list) => list.length),
    totalSpeed: derived(activeTasks, activeSpeed),
    shownTaskList,
    shownSpeed: derived(shownTaskList, activeSpeed),
    handleEvent,
    refresh,
    remove,
    cleanupExpired,
    clear: () => set(new Map()),
    patch,
    nameOf,
  };
}

/** The one task store of the interface. */
export const tasks = createTaskStore();
export const {
  taskList,
  activeTasks,
  pausedTasks,
  completedTasks,
  failedTasks,
  activeCount,
  totalSpeed,
  shownTaskList,
  shownSpeed,
} = tasks;
