// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, watchSystemTheme } from './theme';

/** The system's colour preference, which the test switches like a user would in the system settings. */
class SystemPreference extends EventTarget {
  matches = false;
  readonly media = '(prefers-color-scheme: dark)';

  set(dark: boolean) {
    this.matches = dark;
    this.dispatchEvent(new Event('change'));
  }
}

let system: SystemPreference;
const root = () => document.documentElement;

beforeEach(() => {
  system = new SystemPreference();
  vi.stubGlobal('matchMedia', (query: string) => {
    expect(query).toBe('(prefers-color-scheme: dark)');
    return system;
  });
  root().className = 'dark';
});

afterEach(() => {
  root().className = '';
});

describe('applyTheme', () => {
  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
    ['', true, false],
    ['sepia', true, false],
  ])('theme %j with the system dark=%s shows dark=%s', (theme, systemDark, dark) => {
    system.matches = systemDark;

    applyTheme(theme);

    expect(root().classList.contains('dark')).toBe(dark);
  });

  it('keeps the other classes of the root element', () => {
    root().classList.add('keep');

    applyTheme('light');

    expect(root().className).toBe('keep');
  });
});

describe('watchSystemTheme', () => {
  it('follows the system at once while the theme is "system"', () => {
    applyTheme('system');
    watchSystemTheme(() => 'system');

    system.set(true);
    expect(root().classList.contains('dark')).toBe(true);
    system.set(false);
    expect(root().classList.contains('dark')).toBe(false);
  });

  it('ignores the system while a fixed theme is chosen, and reads the choice on every change', () => {
    let theme = 'dark';
    applyTheme(theme);
    const stop = watchSystemTheme(() => theme);

    system.set(false);
    expect(root().classList.contains('dark')).toBe(true);

    theme = 'system';
    system.set(false);
    expect(root().classList.contains('dark')).toBe(false);

    stop();
    system.set(true);
    expect(root().classList.contains('dark')).toBe(false);
  });
});
