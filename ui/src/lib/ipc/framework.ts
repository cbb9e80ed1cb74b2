// Thin wrappers over the desktop shell's own services (paths, dialogs, updates, notifications, ...).
import { invoke, listen } from './bridge';

export type DirectoryKind = 'AppData' | 'Document' | 'Download' | 'Home' | 'Resource';

function resolveDirectory(directory: DirectoryKind, path?: string): Promise<string> {
  return invoke('plugin:path|resolve_directory', { directory, path });
}

/** The application's data directory. */
export function resolveAppDataDir(): Promise<string> {
  return resolveDirectory('AppData');
}

/** The user's documents folder. */
export function resolveDocumentDir(): Promise<string> {
  return resolveDirectory('Document');
}

/** The user's home folder. */
export function resolveHomeDir(): Promise<string> {
  return resolveDirectory('Home');
}

/** The user's downloads folder. */
export function resolveDownloadDir(): Promise<string> {
  return resolveDirectory('Download');
}

/** The path of a file or folder among the application's resources. */
export function resolveResourcePath(name: string): Promise<string> {
  return resolveDirectory('Resource', name);
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

/** The native open dialog; answers the chosen path (a list when `multiple`), or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options: { ...options } });
}

/** The application's version text. */
export function getAppVersion(): Promise<string> {
  return invoke('plugin:app|version');
}

/**
 * How the application is updated: "tree" when it replaces its own installed folder, "system" when
 * its updates come with the system's packages (a build without the update signing key).
 */
export function getBundleType(): Promise<string> {
  return invoke('plugin:app|bundle_type');
}

/** An update on offer, as the updater service describes it; `rid` names it in later calls. */
export interface AppUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export type UpdateProgress =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** Asks the updater service for an update; null when none is offered. */
export function checkForAppUpdate(): Promise<AppUpdate | null> {
  return invoke('plugin:updater|check', {});
}

let progressChannels = 0;

/**
 * Downloads and installs an offered update. Progress arrives as events on a name made for this
 * call, which the service is told under `onEvent`; the listener goes away when the call ends.
 */
export async function downloadAndInstallUpdate(
  update: AppUpdate,
  onProgress: (progress: UpdateProgress) => void,
): Promise<void> {
  const channel = `updater://progress/${++progressChannels}`;
  const unlisten = await listen<UpdateProgress>(channel, (e) => onProgress(e.payload));
  try {
    await invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
  } finally {
    await unlisten().catch(() => {});
  }
}

/** Restarts the application. */
export async function restartApp(): Promise<void> {
  await invoke('plugin:process|restart');
}

/** Opens a local file or a web address with the system's default handler. */
export async function shellOpen(target: string): Promise<void> {
  await invoke('plugin:shell|open', { path: target });
}

/** Shows a system notification. */
export async function notify(title: string, body?: string): Promise<void> {
  await invoke('plugin:notification|notify', { options: { title, body } });
}

export type NotificationPermission = 'granted' | 'denied' | 'default';

/** Asks the user for permission to show notifications. */
export function requestNotificationPermission(): Promise<NotificationPermission> {
  return invoke('plugin:notification|request_permission');
}

/** Whether notifications are allowed; null while the user has not decided. */
export function isNotificationPermissionGranted(): Promise<boolean | null> {
  return invoke('plugin:notification|is_permission_granted');
}

/** A tray menu item (by its id) and the text it is to show. */
export interface TrayMenuText {
  id: string;
  text: string;
}

/** The tray icon the shell builds at start-up. */
export const TRAY_ID = 'main-tray';

/** Gives the tray menu's items new texts: the shell builds the menu before the interface knows its language. */
export function setTrayMenuTexts(items: TrayMenuText[]): Promise<void> {
  return invoke('plugin:tray|set_menu', { id: TRAY_ID, items });
}
