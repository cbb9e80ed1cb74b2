import { describe, expect, it } from 'vitest';
import { untranslatedLiterals } from '$lib/testing/literals';

// The fixed texts that stand in the screens as they are in every language: the brand name, key
// symbols, the address of the browser's extension page, and the names of the two download handlers.
const FIXED = new Set(['Mivo', 'Mivo 2', 'chrome://extensions', 'Ctrl+L', 'M3U8', 'YT-DLP']);

// Every component of the interface, by its path, as its source text.
const COMPONENTS = import.meta.glob<string>('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true });

describe('untranslatedLiterals', () => {
  it.each([
    ['a word in the markup', '<p>Waiting for preview server...</p>', 'text', 'Waiting for preview server...'],
    ['a tooltip', '<button title="Preview"></button>', 'title', 'Preview'],
    ['an accessible name', '<button aria-label="Close"></button>', 'aria-label', 'Close'],
    ['a value read out', '<div role="slider" aria-valuetext="{n} seconds"></div>', 'aria-valuetext', 'seconds'],
    ['a placeholder', '<input placeholder="Paste URL..." />', 'placeholder', 'Paste URL...'],
    ['a picture description', '<img alt="Thumbnail" src="x.png" />', 'alt', 'Thumbnail'],
    ['a literal shown in braces', "<span>{status ?? 'Unknown'}</span>", 'text', 'Unknown'],
    ['words around a value', '<span>HTTP {status}</span>', 'text', 'HTTP'],
    ['a template literal', '<span title={`${n} files`}></span>', 'title', 'files'],
    ['a component prop', '<Row label="Download Location" />', 'label', 'Download Location'],
    ['a constant of the markup', "{#if x}{@const name = 'Untitled'}<b>{name}</b>{/if}", 'text', 'Untitled'],
  ])('finds %s', (_case, source, place, text) => {
    expect(untranslatedLiterals(source)).toEqual([expect.objectContaining({ place, text, line: 1 })]);
  });

  it('finds both sides of a choice', () => {
    expect(untranslatedLiterals('<button aria-label={on ? "Pause" : "Play"}></button>').map((l) => l.text)).toEqual([
      'Pause',
      'Play',
    ]);
  });

  it.each([
    ['keys handed to translate', "<button title={translate('task.preview')}>{translate('task.tag')}</button>"],
    ['a key chosen by a test', "<span aria-label={translate(on ? 'preview.pause' : 'preview.play')}></span>"],
    ['comparisons and class names', "<b class={on ? 'text-red-500' : 'ml-2'}>{#if kind === 'video'}{n}{/if}</b>"],
    ['attributes nobody reads', '<a href="https://example.com" data-action="close" class="btn">·</a>'],
    ['directives', "<div class:active={x === 'on'} onclick={() => go('Downloads')}></div>"],
    ['the fixed texts', '<h1>Mivo 2</h1>'],
    ['symbols and numbers', '<span>{a} / {b} · 100% →</span>'],
    ['script and style', "<script>const a = 'Words';</script><style>p { content: 'x'; }</style>"],
  ])('passes over %s', (_case, source) => {
    expect(untranslatedLiterals(source, FIXED)).toEqual([]);
  });

  it('tells the line of each text', () => {
    expect(untranslatedLiterals('<div>\n  <p>\n    Hello\n  </p>\n</div>').map((l) => l.line)).toEqual([3]);
  });
});

describe('the interface', () => {
  it('shows no text of its own outside the string tables', () => {
    const files = Object.entries(COMPONENTS);
    expect(files.length).toBeGreaterThan(40);
    const found = files.flatMap(([file, source]) =>
      untranslatedLiterals(source, FIXED).map((literal) => `${file}:${literal.line} ${literal.place}: ${literal.text}`),
    );
    expect(found).toEqual([]);
  });
});
