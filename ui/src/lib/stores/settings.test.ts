// @vitest-environment jsdom
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, LEGACY_SETTINGS_KEY, THEME_KEY, createSettingsStore, type UiSettings } from './settings';

/** A back end that keeps one settings record and drops keys it does not know, like the real one. */
function backend(initial: Partial<UiSettings> = { ...DEFAULT_SETTINGS }) {
  let stored: Record<string, unknown> = { ...initial };
  delete stored.theme;
  const sent: Record<string, unknown>[] = [];
  return {
    sent,
    fail: { get: false, update: false },
    async getSettings() {
      if (this.fail.get) throw 'core not initialized';
      return structuredClone(stored) as never;
    },
    async updateSettings(record: object) {
      if (this.fail.update) throw 'disk full';
      sent.push(structuredClone(record) as Record<string, unknown>);
      stored = { ...(record as Record<string, unknown>) };
      delete stored.theme;
    },
  };
}

beforeEach(() => localStorage.clear());

describe('settings store', () => {
  it('lays a partial answer over the defaults', async () => {
    const store = createSettingsStore(backend({ downloadDir: '/x' }));
    await store.load();
    expect(get(store)).toEqual({ ...DEFAULT_SETTINGS, downloadDir: '/x', theme: 'system' });
  });

  it('keeps its values when loading fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const server = backend({ downloadDir: '/x' });
    const store = createSettingsStore(server);
    await store.load();
    server.fail.get = true;
    await store.load();
    expect(get(store).downloadDir).toBe('/x');
    expect(warn).toHaveBeenCalledWith('[settings] load failed, keeping current values:', 'core not initialized');
  });

  it('shows a saved record at once, also when the back end refuses it', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const server = backend();
    server.fail.update = true;
    const store = createSettingsStore(server);
    await store.save({ ...DEFAULT_SETTINGS, concurrentLimit: 9 });
    expect(get(store).concurrentLimit).toBe(9);
    expect(error).toHaveBeenCalledWith('Failed to save settings:', 'disk full');
  });

  it('sends the whole record on save', async () => {
    const server = backend();
    const store = createSettingsStore(server);
    await store.save({ ...DEFAULT_SETTINGS, m3u8AdAutoCut: true });
    expect(Object.keys(server.sent[0]).sort()).toEqual(Object.keys(DEFAULT_SETTINGS).sort());
  });

  it('remembers the chosen theme across loads although the back end drops it', async () => {
    const server = backend();
    const first = createSettingsStore(server);
    await first.load();
    await first.save({ ...first.current(), theme: 'light' });
    expect(localStorage.getItem(THEME_KEY)).toBe('light');
    const second = createSettingsStore(server);
    await second.load();
    expect(second.current().theme).toBe('light');
  });

  it.each([
    ['moves local settings to the back end and forgets them', '{"concurrentLimit":5}', true, 5],
    ['keeps unreadable local settings and sends nothing', '{not json', false, 3],
    ['keeps local settings that are not an object', '[1,2]', false, 3],
  ])('%s', async (_name, local, moved, limit) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem(LEGACY_SETTINGS_KEY, local);
    const server = backend();
    const store = createSettingsStore(server);
    await store.load();
    await store.migrateFromLocalStorage();
    expect(get(store).concurrentLimit).toBe(limit);
    expect(server.sent.length).toBe(moved ? 1 : 0);
    expect(localStorage.getItem(LEGACY_SETTINGS_KEY)).toBe(moved ? null : local);
    if (moved) expect((await server.getSettings()) as unknown).toMatchObject({ concurrentLimit: 5 });
    else expect(error).toHaveBeenCalledWith('Settings migration from localStorage failed:', expect.anything());
  });

  it('does nothing to migrate when nothing is kept locally', async () => {
    const server = backend();
    const store = createSettingsStore(server);
    await store.migrateFromLocalStorage();
    expect(server.sent).toEqual([]);
  });
});
