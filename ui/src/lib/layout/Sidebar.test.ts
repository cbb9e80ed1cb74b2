// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import Sidebar from './Sidebar.svelte';
import { Stage } from '$lib/testing/stage';

let stage: Stage;

function render(props: { pathname: string; activeCount?: number }) {
  stage.show(Sidebar, props);
}

const links = () => [...stage.target.querySelectorAll('nav a')] as HTMLAnchorElement[];
const toggle = () => stage.target.querySelector('aside > div:last-child button') as HTMLButtonElement;
const badges = () => [...stage.target.querySelectorAll('[data-badge]')].map((b) => b.textContent?.trim());

beforeEach(() => {
  localStorage.clear();
  stage = new Stage();
});

afterEach(() => {
  stage.remove();
});

describe('Sidebar', () => {
  it('shows the brand and the four routes in order, with the current one marked', () => {
    render({ pathname: '/settings' });

    expect(stage.target.querySelector('img')?.getAttribute('src')).toBe('/mivo-logo.png');
    expect(stage.target.querySelector('img')?.getAttribute('alt')).toBe('Mivo');
    expect(stage.target.textContent).toContain('Mivo 2');
    expect(links().map((a) => [a.getAttribute('href'), a.textContent?.trim()])).toEqual([
      ['/', 'Downloads'],
      ['/history', 'History'],
      ['/settings', 'Settings'],
      ['/feedback', 'Feedback'],
    ]);
    expect(links().map((a) => a.getAttribute('aria-current'))).toEqual([null, null, 'page', null]);
    expect(links().every((a) => !a.hasAttribute('title'))).toBe(true);
  });

  it.each([
    ['/', [true, false, false, false]],
    ['/history/x', [false, true, false, false]],
    ['/nowhere', [false, false, false, false]],
  ])('on %s the marked entries are %j', (pathname, marked) => {
    render({ pathname });

    expect(links().map((a) => a.getAttribute('aria-current') === 'page')).toEqual(marked);
  });

  it('counts active downloads on the Downloads entry only, and only above zero', () => {
    render({ pathname: '/', activeCount: 3 });
    expect(badges()).toEqual(['3']);
    expect(links()[0].contains(stage.target.querySelector('[data-badge]'))).toBe(true);
    stage.clear();

    render({ pathname: '/', activeCount: 0 });
    expect(badges()).toEqual([]);
  });

  it('collapses to icons with tooltips, keeps the badge and remembers the choice', () => {
    render({ pathname: '/', activeCount: 2 });
    expect(toggle().getAttribute('title')).toBe('Collapse');
    expect(toggle().textContent?.trim()).toBe('Collapse');

    toggle().click();
    flushSync();

    expect(localStorage.getItem('sidebarCollapsed')).toBe('true');
    expect(stage.target.textContent).not.toContain('Mivo 2');
    expect(links().map((a) => a.textContent?.trim())).toEqual(['2', '', '', '']);
    expect(links().map((a) => a.getAttribute('title'))).toEqual(['Downloads', 'History', 'Settings', 'Feedback']);
    expect(toggle().getAttribute('title')).toBe('Expand');
    expect(toggle().textContent?.trim()).toBe('');

    toggle().click();
    flushSync();

    expect(localStorage.getItem('sidebarCollapsed')).toBe('false');
    expect(stage.target.textContent).toContain('Mivo 2');
    expect(toggle().getAttribute('title')).toBe('Collapse');
  });

  it('starts collapsed when the stored state says so', () => {
    localStorage.setItem('sidebarCollapsed', 'true');

    render({ pathname: '/' });

    expect(stage.target.querySelector('aside')?.dataset.collapsed).toBe('true');
    expect(stage.target.textContent).not.toContain('Mivo 2');
  });
});

describe('Sidebar in a narrow window', () => {
  // A window whose width the test sets, as the desktop would on resizing.
  let width = 1000;
  let listeners: (() => void)[] = [];
  beforeEach(() => {
    width = 1000;
    listeners = [];
    window.matchMedia = ((query: string) => ({
      get matches() {
        const max = Number(/max-width:\s*(\d+)px/.exec(query)?.[1] ?? Infinity);
        return width <= max;
      },
      media: query,
      addEventListener: (_: string, fn: () => void) => listeners.push(fn),
      removeEventListener: () => {},
    })) as unknown as typeof window.matchMedia;
  });
  const resize = (to: number) => {
    width = to;
    for (const fn of listeners) fn();
    flushSync();
  };
  const aside = () => stage.target.querySelector('aside')!;

  it('takes its collapsed form at 600 px and its chosen form again when the window widens', () => {
    render({ pathname: '/' });
    expect(aside().dataset.collapsed).toBe('false');
    resize(600);
    expect(aside().dataset.collapsed).toBe('true');
    expect(links().every((a) => a.title !== '')).toBe(true);
    expect(stage.target.querySelector('nav')!.textContent).not.toContain('Downloads');
    resize(1000);
    expect(aside().dataset.collapsed).toBe('false');
    expect(localStorage.getItem('sidebarCollapsed')).toBeNull();
  });
});
