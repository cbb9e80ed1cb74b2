// The tray menu's texts in the interface's language, by the ids the shell gave its items.
import type { TrayMenuText } from '$lib/ipc';

const TRAY_ITEMS: readonly (readonly [id: string, key: string])[] = [
  ['show', 'tray.show'],
  ['pause_all', 'downloads.pauseAll'],
  ['resume_all', 'downloads.resumeAll'],
  ['quit', 'tray.quit'],
];

export function trayMenuTexts(translate: (key: string) => string): TrayMenuText[] {
  return TRAY_ITEMS.map(([id, key]) => ({ id, text: translate(key) }));
}
