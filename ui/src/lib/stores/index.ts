// The interface's shared state: import stores from here.
export * from './consent';
export * from './flags';
export { createNotifier, type Notifier } from './notifications';
export { DEFAULT_SETTINGS, createSettingsStore, settings, type UiSettings } from './settings';
export {
  activeCount,
  activeTasks,
  completedTasks,
  createTaskStore,
  failedTasks,
  mapStatus,
  pausedTasks,
  taskList,
  tasks,
  totalSpeed,
  type TaskStore,
  type UiStatus,
  type UiTask,
} from './tasks';
