import { describe, expect, it } from 'vitest';
import { BADGE, ERROR_BOX, TONE_TEXT } from './tones';

// The tests run in node, which reads the sources as text; style sheets do not load as modules there.
const { readFileSync } = await import('node:' + 'fs');
const read = (path: string): string => readFileSync(new URL(path, import.meta.url), 'utf8');
const css = read('../../app.css');
// Every source of the interface, as text.
const SOURCES = Object.fromEntries(
  Object.keys(import.meta.glob(['/src/**/*.{svelte,ts,css}', '!/src/**/*.test.ts'])).map((path) => [
    path,
    read('../../..' + path),
  ]),
);

// The theme's colours as app.css pins them, with Tailwind's own white and black.
function themeColours(): Map<string, string> {
  const theme = /@theme\s*\{([\s\S]*?)\n\}/.exec(css)![1];
  const colours = new Map([
    ['white', '#ffffff'],
    ['black', '#000000'],
  ]);
  for (const [, name, value] of theme.matchAll(/--color-([a-z]+-\d+):\s*(#[0-9a-f]{6});/gi))
    colours.set(name, value.toLowerCase());
  return colours;
}

type Rgb = [number, number, number];
const rgb = (hex: string): Rgb => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)) as Rgb;
const over = (top: Rgb, alpha: number, ground: Rgb): Rgb =>
  top.map((c, i) => c * alpha + ground[i] * (1 - alpha)) as Rgb;

// WCAG 2 relative luminance and contrast ratio.
function luminance([r, g, b]: Rgb): number {
  const lin = (c: number) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const colours = themeColours();
function colour(token: string): { value: Rgb; alpha: number } {
  const [, name, alpha] = /^([a-z]+-\d+|white|black)(?:\/(\d+))?$/.exec(token) ?? [];
  const hex = name && colours.get(name);
  if (!hex) throw new Error(`${token} is not a colour of the theme`);
  return { value: rgb(hex), alpha: alpha ? Number(alpha) / 100 : 1 };
}

// The text and ground colours a class list gives in one theme, the ground laid over `under`.
function drawn(classes: string, theme: 'light' | 'dark', under: Rgb): { text: Rgb; ground: Rgb } {
  const pick = (utility: 'text' | 'bg') => {
    const own = classes.split(/\s+/).filter((c) => !c.includes(':') && c.startsWith(utility + '-'));
    const dark = classes.split(/\s+/).filter((c) => c.startsWith(`dark:${utility}-`));
    const chosen = theme === 'dark' && dark.length ? dark : own;
    return chosen.length ? chosen[0].replace(/^(dark:)?(text|bg)-/, '') : undefined;
  };
  const bg = pick('bg');
  const ground = bg ? (({ value, alpha }) => over(value, alpha, under))(colour(bg)) : under;
  const { value, alpha } = colour(pick('text')!);
  return { text: over(value, alpha, ground), ground };
}

// Where state texts are drawn: cards, dialogs, the page; in dark mode cards are translucent.
const GROUNDS: Record<'light' | 'dark', [string, Rgb][]> = {
  light: [
    ['card or dialog', colour('white').value],
    ['page', colour('gray-50').value],
  ],
  dark: [
    ['dialog', colour('gray-800').value],
    ['card', over(colour('gray-800').value, 0.8, colour('gray-900').value)],
    ['page', colour('gray-900').value],
  ],
};

describe('status colours', () => {
  const cases = [
    ...Object.entries(TONE_TEXT).map(([name, classes]) => [`text ${name}`, classes] as const),
    ...Object.entries(BADGE).map(([name, classes]) => [`badge ${name}`, classes] as const),
    ['error box', ERROR_BOX] as const,
  ];
  for (const theme of ['light', 'dark'] as const) {
    it.each(cases)(`%s reaches 4.5:1 in the ${theme} theme`, (_name, classes) => {
      for (const [where, under] of GROUNDS[theme]) {
        const { text, ground } = drawn(classes, theme, under);
        expect(contrast(text, ground), `on a ${where} ground`).toBeGreaterThanOrEqual(4.5);
      }
    });
  }
});

// Every colour utility in the interface's sources, with the file it is in.
function colourUtilities(): [string, string][] {
  const families =
    'slate|gray|zinc|neutral|stone|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink|rose|mivo';
  const utility = new RegExp(
    `(?<![\\w-])(?:[a-z-]+:)*!?(?:bg|text|border(?:-[trblxy])?|ring|ring-offset|outline|from|via|to|accent|fill|stroke|divide|placeholder|shadow|decoration|caret)-((?:${families})-\\d+)`,
    'g',
  );
  return Object.entries(SOURCES).flatMap(([path, text]) =>
    [...text.matchAll(utility)].map(([, name]) => [path, name] as [string, string]),
  );
}

describe('the palette', () => {
  it('every colour the interface names is one the theme pins in sRGB', () => {
    const unpinned = colourUtilities().filter(([, name]) => !colours.has(name));
    expect(unpinned).toEqual([]);
  });

  it('the brand blue is one scale: no other blue beside it', () => {
    expect(colourUtilities().filter(([, name]) => /^(blue|sky)-/.test(name))).toEqual([]);
  });
});
