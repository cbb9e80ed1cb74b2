import { describe, expect, it } from 'vitest';

// Read as a file, as the tones' test reads the sources (the type checker knows no node modules here).
const { readFileSync } = await import('node:' + 'fs');
const css: string = readFileSync(new URL('../../app.css', import.meta.url), 'utf8');

// The desktop's own faces draw the interface: the generic families come before every named face,
// since a named Latin face (Arial, Courier New) resolves on Linux to a stand-in with other metrics.
const GENERIC = new Set(['system-ui', 'sans-serif', 'monospace', 'ui-sans-serif', 'ui-monospace', 'serif']);

function stack(property: string): string[] {
  const match = new RegExp(`${property}:\\s*([^;]+);`).exec(css);
  expect(match, property).not.toBeNull();
  return match![1].split(',').map((family) => family.trim().replace(/^'|'$/g, ''));
}

describe('font stacks', () => {
  it.each([
    ['--font-ui', 'sans-serif'],
    ['--font-mono', 'monospace'],
  ])("%s starts with the desktop's own %s face and names no face before it", (property, generic) => {
    const families = stack(property);
    const lastGeneric = Math.max(...families.map((f, i) => (GENERIC.has(f) ? i : -1)));
    expect(families).toContain(generic);
    expect(families.slice(0, lastGeneric + 1).every((f) => GENERIC.has(f))).toBe(true);
    expect(families.some((f) => /Arial|Helvetica|Courier|Menlo|Consolas|Roboto|Segoe/.test(f))).toBe(false);
  });
});
