// The sidebar's entries and the state it keeps between starts.
import type { IconName } from './icons';

export interface NavEntry {
  route: string;
  labelKey: string;
  icon: IconName;
}

export const NAV_ENTRIES: readonly NavEntry[] = [
  { route: '/', labelKey: 'nav.downloads', icon: 'download' },
  { route: '/history', labelKey: 'nav.history', icon: 'clock' },
  { route: '/settings', labelKey: 'nav.settings', icon: 'gear' },
  { route: '/feedback', labelKey: 'nav.feedback', icon: 'speech' },
];

/** "/" is active only on itself; every other entry on any path that begins with its route. */
export function isActiveRoute(route: string, pathname: string): boolean {
  return route === '/' ? pathname === '/' : pathname.startsWith(route);
}

export const COLLAPSED_KEY = 'sidebarCollapsed';

/** Collapsed exactly when the stored value is "true"; unreadable storage counts as expanded. */
export function loadCollapsed(storage: Storage | undefined = globalThis.localStorage): boolean {
  try {
    return storage?.getItem(COLLAPSED_KEY) === 'true';
  } catch {
    return false;
  }
}

export function saveCollapsed(collapsed: boolean, storage: Storage | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(COLLAPSED_KEY, collapsed ? 'true' : 'false');
  } catch (error) {
    console.warn('[sidebar] could not store the collapsed state:', error);
  }
}

/** Windows this narrow show the sidebar collapsed, whatever was chosen, so the screens keep room. */
export const NARROW_WINDOW = '(max-width: 719px)';

/** Follows whether the window is narrow; `report` hears the answer now and at each change. */
export function watchNarrow(
  report: (narrow: boolean) => void,
  view: Window | undefined = globalThis.window,
): () => void {
  const query = view?.matchMedia?.(NARROW_WINDOW);
  if (!query) {
    report(false);
    return () => {};
  }
  const changed = () => report(query.matches);
  changed();
  query.addEventListener('change', changed);
  return () => query.removeEventListener('change', changed);
}
