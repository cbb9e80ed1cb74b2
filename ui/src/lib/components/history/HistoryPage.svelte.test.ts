// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, removeMockBridge, type MockBridge } from '$lib/ipc/mock-bridge';
import type { HistoryEntry } from '$lib/ipc/types';
import { ICON_PATHS } from '$lib/layout/icons';
import HistoryPage from './HistoryPage.svelte';
import { Stage, settle } from '$lib/testing/stage';

let bridge: MockBridge;
let stage: Stage;
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === 'plugin:mivo|' + cmd).map((c) => c.args);

const nowSecs = () => Math.floor(Date.now() / 1000);
function entry(id: string, fields: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id,
    name: id + '.mp4',
    url: 'http://127.0.0.1/' + id,
    path: '/dl/' + id + '.mp4',
    size: 2048,
    completed_at: nowSecs(),
    error: null,
    page_url: null,
    ...fields,
  };
}

let stored: HistoryEntry[];
beforeEach(() => {
  bridge = installMockBridge();
  stored = [];
  bridge.respond('plugin:mivo|history', () => ({ entries: stored }));
  bridge.respond('plugin:mivo|delete_history', ({ id }) => {
    stored = stored.filter((e) => e.id !== id);
    return null;
  });
  bridge.respond('plugin:mivo|delete_history_before', () => null);
  bridge.respond('plugin:shell|open', () => null);
  stage = new Stage();
});

afterEach(() => {
  stage.remove();
  removeMockBridge();
  vi.restoreAllMocks();
});

async function open() {
  stage.show(HistoryPage);
  await settle();
}

async function typeSearch(text: string, enter = true) {
  stage.type('[data-search]', text);
  if (enter) {
    stage.find('[data-search]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
  }
}

describe('HistoryPage loading', () => {
  it('shows the spinner until the first answer, then the list grouped under Today', async () => {
    let release!: () => void;
    bridge.respond('plugin:mivo|history', () => new Promise((r) => (release = () => r({ entries: stored }))));
    stored = [entry('a'), entry('b')];
    stage.show(HistoryPage);
    await settle();
    expect(stage.find('[data-state="loading"]')?.textContent).toContain('Loading history...');
    release();
    await settle();
    expect(stage.find('[data-state="loading"]')).toBeNull();
    expect(stage.all('[data-group-label]').map((e) => e.textContent)).toEqual(['Today']);
    expect(stage.all('[data-entry]').map((e) => e.getAttribute('data-entry'))).toEqual(['a', 'b']);
    expect(callsOf('history')).toEqual([{ queryJson: '{"limit":100}' }]);
  });

  it.each([
    ['a plain text failure', () => Promise.reject('database is locked'), 'Failed to load history'],
    // the bridge hands every command failure over as text, so the heading's words stand in for it
    ['an error thrown by the shell', () => Promise.reject(new Error('boom')), 'Failed to load history'],
  ])('shows the failure state for %s and recovers with Try Again', async (_, fail, text) => {
    bridge.respond('plugin:mivo|history', fail);
    await open();
    expect(stage.find('[data-state="error"] h2')?.textContent).toBe('Failed to load history');
    expect(stage.find('[data-error]')?.textContent).toBe(text);
    stored = [entry('x')];
    bridge.respond('plugin:mivo|history', () => ({ entries: stored }));
    await stage.press('[data-action="try-again"]');
    expect(stage.find('[data-state="error"]')).toBeNull();
    expect(stage.all('[data-entry]')).toHaveLength(1);
  });

  it.each([
    ['no search text', '', 'No download history', 'Completed downloads will appear here', '{"limit":100}'],
    ['blanks only', '   ', 'No matching downloads', 'Try a different search term', '{"limit":100}'],
    ['a search word', ' cat ', 'No matching downloads', 'Try a different search term', '{"search":"cat","limit":100}'],
  ])('empty state with %s', async (_, text, heading, hint, query) => {
    await open();
    if (text) await typeSearch(text);
    expect(stage.find('[data-state="empty"] h2')?.textContent).toBe(heading);
    expect(stage.find('[data-state="empty"] p')?.textContent).toBe(hint);
    expect(callsOf('history').at(-1)).toEqual({ queryJson: query });
    expect(stage.find('[data-action="clear-menu"]')).toBeNull();
  });

  it('typing alone loads nothing; Enter, Refresh and the clear-search cross each load once', async () => {
    await open();
    await typeSearch('dog', false);
    await settle();
    expect(callsOf('history')).toHaveLength(1);
    expect(stage.find('[data-action="clear-search"]')).not.toBeNull();
    await typeSearch('dog');
    await stage.press('[data-action="refresh"]');
    expect(callsOf('history').slice(1)).toEqual([
      { queryJson: '{"search":"dog","limit":100}' },
      { queryJson: '{"search":"dog","limit":100}' },
    ]);
    await stage.press('[data-action="clear-search"]');
    expect(stage.find<HTMLInputElement>('[data-search]')!.value).toBe('');
    expect(stage.find('[data-action="clear-search"]')).toBeNull();
    expect(callsOf('history').at(-1)).toEqual({ queryJson: '{"limit":100}' });
  });

  it('the last answer to arrive wins when loads overlap', async () => {
    const pending: ((v: unknown) => void)[] = [];
    bridge.respond('plugin:mivo|history', () => new Promise((r) => pending.push(r)));
    await open();
    await stage.press('[data-action="refresh"]');
    expect(pending).toHaveLength(2);
    pending[1]({ entries: [entry('second')] });
    await settle();
    pending[0]({ entries: [entry('first')] });
    await settle();
    expect(stage.all('[data-entry]').map((e) => e.getAttribute('data-entry'))).toEqual(['first']);
  });
});

describe('HistoryPage entries', () => {
  it('offers Open File and the path only with a path, Open Source Page only with a page', async () => {
    stored = [entry('full', { page_url: 'http://127.0.0.1/page' }), entry('bare', { path: '', page_url: '' })];
    await open();
    const [full, bare] = stage.all('[data-entry]');
    const actions = (el: Element) =>
      [...el.querySelectorAll('[data-action]')].map((b) => b.getAttribute('data-action'));
    expect(actions(full)).toEqual(['open-file', 'open-page', 'open-url', 'delete']);
    expect(actions(bare)).toEqual(['open-url', 'delete']);
    expect(full.querySelector('[data-path]')?.getAttribute('title')).toBe('/dl/full.mp4');
    expect(bare.querySelector('[data-path]')).toBeNull();
    expect(full.querySelector('[data-name]')?.getAttribute('title')).toBe('full.mp4');
    expect(full.querySelector('[data-meta]')?.textContent).toContain('2');
  });

  it.each([
    ['open-file', '/dl/e.mp4'],
    ['open-page', 'http://127.0.0.1/page'],
    ['open-url', 'http://127.0.0.1/e'],
  ])('%s hands %s to the system', async (action, path) => {
    stored = [entry('e', { page_url: 'http://127.0.0.1/page' })];
    await open();
    await stage.press(`[data-action="${action}"]`);
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args)).toEqual([{ path }]);
  });

  it('a failed open only writes to the console', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.respond('plugin:shell|open', () => Promise.reject('no handler'));
    stored = [entry('e')];
    await open();
    await stage.press('[data-action="open-file"]');
    await stage.press('[data-action="open-url"]');
    expect(log.mock.calls.map((c) => c[0])).toEqual(['Failed to open file:', 'Failed to open URL:']);
    expect(stage.all('[data-entry]')).toHaveLength(1);
  });

  it('Open File on a file that is gone says so on its row and hands nothing to the system', async () => {
    bridge.respond('plugin:mivo|path_exists', ({ path }) => path !== '/dl/gone.mp4');
    stored = [entry('gone'), entry('there')];
    await open();
    await stage.press('[data-entry="gone"] [data-action="open-file"]');
    expect(stage.find('[data-entry="gone"] [data-missing]')?.textContent?.trim()).toBe(
      'The file is no longer there: it was moved or deleted.',
    );
    expect(stage.find('[data-entry="gone"] [data-path]')).toBeNull();
    await stage.press('[data-entry="there"] [data-action="open-file"]');
    expect(stage.find('[data-entry="there"] [data-missing]')).toBeNull();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args)).toEqual([
      { path: '/dl/there.mp4' },
    ]);
  });

  it.each([
    [200, '', 'These are the newest 200 downloads. Search to find older ones.'],
    [200, 'clip', 'These are the newest 200 matches. Refine the search to find older ones.'],
    [199, '', null],
  ])('%i rows for the search "%s" end with: %s', async (count, search, note) => {
    stored = Array.from({ length: count }, (_, i) => entry(`e${i}`));
    await open();
    if (search) await typeSearch(search);
    expect(stage.find('[data-history-cut]')?.textContent?.trim() ?? null).toBe(note);
  });

  it('deleting drops every entry of that id; the last one gone shows the empty state', async () => {
    stored = [entry('t1'), entry('t1', { name: 'second.mp4' }), entry('t2')];
    await open();
    (stage.target.querySelector('[data-entry="t1"] [data-action="delete"]') as HTMLElement).click();
    await settle();
    expect(callsOf('delete_history')).toEqual([{ id: 't1' }]);
    expect(stage.all('[data-entry]').map((e) => e.getAttribute('data-entry'))).toEqual(['t2']);
    await stage.press('[data-action="delete"]');
    expect(stage.find('[data-state="empty"] h2')?.textContent).toBe('No download history');
  });

  it('a failed delete leaves the entry', async () => {
    bridge.respond('plugin:mivo|delete_history', () => Promise.reject('locked'));
    stored = [entry('t1')];
    await open();
    await stage.press('[data-action="delete"]');
    expect(stage.all('[data-entry]')).toHaveLength(1);
  });

  it('clearing a day deletes every id of it and drops them all, even when one deletion fails', async () => {
    const yesterday = nowSecs() - 86400;
    stored = [
      entry('a'),
      entry('b'),
      entry('old1', { completed_at: yesterday }),
      entry('old2', { completed_at: yesterday }),
    ];
    bridge.respond('plugin:mivo|delete_history', ({ id }) => (id === 'b' ? Promise.reject('locked') : null));
    await open();
    expect(stage.all('[data-group-label]').map((e) => e.textContent)).toEqual(['Today', 'Yesterday']);
    await stage.press('[data-group] [data-action="clear-day"]');
    expect(callsOf('delete_history').map((a) => a.id)).toEqual(['a', 'b']);
    expect(stage.all('[data-entry]').map((e) => e.getAttribute('data-entry'))).toEqual(['old1', 'old2']);
  });
});

describe('HistoryPage clear by age', () => {
  it.each([
    ['30', 30 * 86400],
    ['7', 7 * 86400],
    ['1', 86400],
  ])('older than %s days sends now minus the age in whole seconds, closes the menu and reloads', async (age, span) => {
    stored = [entry('a')];
    await open();
    await stage.press('[data-action="clear-menu"]');
    expect(stage.all('[data-clear-menu] [data-clear]').map((b) => b.textContent)).toEqual([
      'Older than 30 days',
      'Older than 7 days',
      'Older than 1 day',
      'Clear all',
    ]);
    const before = Math.floor(Date.now() / 1000);
    await stage.press(`[data-clear="${age}"]`);
    const after = Math.floor(Date.now() / 1000);
    const [{ cutoff }] = callsOf('delete_history_before') as { cutoff: number }[];
    expect(Number.isInteger(cutoff)).toBe(true);
    expect(cutoff).toBeGreaterThanOrEqual(before - span);
    expect(cutoff).toBeLessThanOrEqual(after - span);
    expect(stage.find('[data-clear-menu]')).toBeNull();
    expect(callsOf('history')).toHaveLength(2);
  });

  it('Clear all sends 9999999999; the menu closes also by pressing Clear again', async () => {
    stored = [entry('a')];
    await open();
    await stage.press('[data-action="clear-menu"]');
    await stage.press('[data-action="clear-menu"]');
    expect(stage.find('[data-clear-menu]')).toBeNull();
    await stage.press('[data-action="clear-menu"]');
    bridge.respond('plugin:mivo|delete_history_before', () => {
      stored = [];
      return null;
    });
    await stage.press('[data-clear="all"]');
    expect(callsOf('delete_history_before')).toEqual([{ cutoff: 9999999999 }]);
    expect(stage.find('[data-state="empty"]')).not.toBeNull();
  });

  it('a failed clear keeps the list and does not reload', async () => {
    stored = [entry('a')];
    bridge.respond('plugin:mivo|delete_history_before', () => Promise.reject('locked'));
    await open();
    await stage.press('[data-action="clear-menu"]');
    await stage.press('[data-clear="all"]');
    expect(callsOf('history')).toHaveLength(1);
    expect(stage.all('[data-entry]')).toHaveLength(1);
  });

  it('keeps each action in its own column whatever a row offers, Open File with a file icon', async () => {
    stored = [
      entry('both', { page_url: 'http://127.0.0.1/page' }),
      entry('plain'),
      entry('no-file', { path: '', name: '' }),
    ];
    await open();
    const columns = (id: string) =>
      [...stage.find(`[data-entry="${id}"] [data-actions]`)!.children].map(
        (c) => c.getAttribute('data-action') ?? 'empty',
      );
    expect(columns('both')).toEqual(['open-file', 'open-page', 'open-url', 'delete']);
    expect(columns('plain')).toEqual(['open-file', 'empty', 'open-url', 'delete']);
    expect(columns('no-file')).toEqual(['empty', 'empty', 'open-url', 'delete']);
    const drawn = stage.find('[data-entry="plain"] [data-action="open-file"] svg')!;
    expect([...drawn.querySelectorAll('path')].map((p) => p.getAttribute('d'))).toEqual([...ICON_PATHS.file]);
    expect(ICON_PATHS.file).not.toEqual(ICON_PATHS.folder);
  });
});

describe('a long History', () => {
  // 200 entries over two days, a page as long as a day of busy downloading.
  const long = () =>
    Array.from({ length: 200 }, (_, i) =>
      entry(`e${i}`, { completed_at: nowSecs() - (i < 100 ? 0 : 86_400), path: i % 3 ? '/dl/e.mp4' : '' }),
    );
  const drawn = () => stage.all('[data-entry]').map((e) => e.getAttribute('data-entry'));
  const body = () => stage.find<HTMLElement>('[data-history-body]')!;
  function scrollTo(top: number, height = 500) {
    Object.defineProperty(body(), 'clientHeight', { value: height, configurable: true });
    body().scrollTop = top;
    body().dispatchEvent(new Event('scroll'));
    flushSync();
  }

  it('draws only the rows in view and keeps the space of the others', async () => {
    stored = long();
    await open();
    const first = drawn();
    expect(first.length).toBeGreaterThan(5);
    expect(first.length).toBeLessThan(40);
    expect(first[0]).toBe('e0');
    const list = stage.find<HTMLElement>('[data-history-list]')!;
    const bottom = parseFloat(list.style.paddingBottom);
    expect(bottom).toBeGreaterThan(150 * 72);

    // Far down: the rows there, the day's heading pinned on top, and the space above kept.
    scrollTo(140 * 92);
    const later = drawn();
    expect(later).not.toContain('e0');
    expect(later.length).toBeLessThan(40);
    const ids = later.map((id) => Number(id!.slice(1)));
    expect(Math.min(...ids)).toBeGreaterThan(110);
    expect(parseFloat(list.style.paddingTop)).toBeGreaterThan(100 * 72);
    expect(stage.find('[data-pinned]')!.textContent).toContain('Yesterday');
  });
});
