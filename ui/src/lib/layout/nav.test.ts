import { describe, expect, it } from 'vitest';
import { isActiveRoute, loadCollapsed, saveCollapsed } from './nav';

/** An in-memory Storage with the web view's interface. */
function memoryStorage(initial: Record<string, string> = {}): Storage {
  const items = new Map(Object.entries(initial));
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (key) => items.get(key) ?? null,
    key: (index) => [...items.keys()][index] ?? null,
    removeItem: (key) => void items.delete(key),
    setItem: (key, value) => void items.set(key, String(value)),
  };
}

describe('isActiveRoute', () => {
  it.each([
    ['/', '/', true],
    ['/', '/history', false],
    ['/history', '/history', true],
    ['/history', '/history/today', true],
    ['/history', '/', false],
    ['/settings', '/history', false],
    ['/feedback', '/feedback', true],
  ])('route %s on path %s is active: %s', (route, path, active) => {
    expect(isActiveRoute(route, path)).toBe(active);
  });
});

describe('collapsed state', () => {
  it.each([
    [{ sidebarCollapsed: 'true' }, true],
    [{ sidebarCollapsed: 'false' }, false],
    [{ sidebarCollapsed: 'TRUE' }, false],
    [{ sidebarCollapsed: '1' }, false],
    [{}, false],
  ])('stored %j reads as collapsed=%s', (stored, collapsed) => {
    expect(loadCollapsed(memoryStorage(stored))).toBe(collapsed);
  });

  it('round-trips through storage as "true" and "false"', () => {
    const storage = memoryStorage();

    saveCollapsed(true, storage);
    expect(storage.getItem('sidebarCollapsed')).toBe('true');
    expect(loadCollapsed(storage)).toBe(true);

    saveCollapsed(false, storage);
    expect(storage.getItem('sidebarCollapsed')).toBe('false');
    expect(loadCollapsed(storage)).toBe(false);
  });

  it('storage that throws counts as expanded', () => {
    const broken = memoryStorage();
    broken.getItem = () => {
      throw new Error('denied');
    };
    expect(loadCollapsed(broken)).toBe(false);
  });
});
