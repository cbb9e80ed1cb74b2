// Light or dark appearance: one "dark" class on the root element switches the whole interface.

export type Theme = 'light' | 'dark' | 'system';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function systemPrefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia(DARK_QUERY).matches;
}

/** Shows `theme`; "system" follows the system's colour preference, anything but "dark" is light. */
export function applyTheme(theme: string, root: HTMLElement = document.documentElement): void {
  const resolved = theme === 'system' ? (systemPrefersDark() ? 'dark' : 'light') : theme;
  root.classList.toggle('dark', resolved === 'dark');
}

/**
 * Re-applies "system" whenever the system's colour preference changes and `currentTheme`
 * answers "system"; returns a function that stops watching.
 */
export function watchSystemTheme(currentTheme: () => string): () => void {
  if (typeof matchMedia !== 'function') return () => {};
  const query = matchMedia(DARK_QUERY);
  const onChange = () => {
    if (currentTheme() === 'system') applyTheme('system');
  };
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}
