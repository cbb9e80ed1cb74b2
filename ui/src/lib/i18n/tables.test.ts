// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Sidebar from '$lib/layout/Sidebar.svelte';
import { Stage } from '$lib/testing/stage';
import { TABLES } from './tables';
import { en } from './tables/en';
import { LOCALES, applyLocaleSetting, detectLocale, getLocale, setLocale, translate } from './translate.svelte';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const markup = (text: string) => [...text.matchAll(/<\/?strong>/g)].length;

afterEach(() => setLocale('en'));

describe('string tables', () => {
  it('has a table for each of the thirteen locales, in order', () => {
    expect(LOCALES).toEqual([
      'en',
      'zh-TW',
      'zh-CN',
      'ja',
      'fr',
      'de',
      'hi',
      'id',
      'it',
      'ko',
      'pt-BR',
      'es',
      'es-419',
    ]);
    expect(Object.keys(TABLES).sort()).toEqual([...LOCALES].sort());
  });

  it('gives every group of keys an English text', () => {
    const groups = Object.keys(en).reduce<Record<string, number>>((acc, key) => {
      const group = key.startsWith('settings.') ? key.split('.').slice(0, 2).join('.') : key.split('.')[0];
      acc[group] = (acc[group] ?? 0) + 1;
      return acc;
    }, {});
    expect(groups).toMatchObject({
      nav: 4,
      downloads: 18,
      history: 25,
      'settings.general': 21,
      'settings.downloads': 43,
      'settings.performance': 13,
      'settings.security': 1,
      'settings.rules': 22,
      'settings.about': 26,
      task: 27,
      warning: 4,
      addTask: 22,
      update: 8,
      ext: 27,
      preview: 10,
      sidebar: 2,
      tray: 2,
      feedback: 37,
      notification: 4,
    });
    for (const text of Object.values(en)) expect(text.trim()).not.toBe('');
  });

  // This is a Linux application: its file manager, its keys, its player.
  it.each(LOCALES)('%s names nothing of another platform', (locale) => {
    const foreign = Object.entries(TABLES[locale]).filter(([, text]) => /Finder|macOS|Dock|⌘|⇧|→|書類|文稿/.test(text));
    expect(foreign).toEqual([]);
  });

  describe.each(LOCALES.filter((l) => l !== 'en'))('%s', (locale) => {
    const table = TABLES[locale];

    it('holds exactly the English keys', () => {
      expect(Object.keys(table).sort()).toEqual(Object.keys(en).sort());
    });

    it('keeps every placeholder and the emphasis markup, and translates what English shows', () => {
      const wrong = Object.keys(en).filter(
        (key) =>
          placeholders(table[key]).join() !== placeholders(en[key]).join() || markup(table[key]) !== markup(en[key]),
      );
      expect(wrong).toEqual([]);
      for (const text of Object.values(table)) expect(text.trim()).not.toBe('');
      // Texts that read the same in every language (names, units) are few; the rest are translated.
      const same = Object.keys(en).filter((key) => table[key] === en[key]);
      expect(same.length).toBeLessThan(Object.keys(en).length / 4);
    });
  });
});

describe('detectLocale', () => {
  it.each([
    ['zh-TW', 'zh-TW'],
    ['zh-Hant', 'zh-TW'],
    ['zh-Hant-HK', 'zh-TW'],
    ['zh-hant', 'zh-CN'],
    ['zh-CN', 'zh-CN'],
    ['zh-Hans-CN', 'zh-CN'],
    ['zh-HK', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['ZH-TW', 'en'],
    ['ja-JP', 'ja'],
    ['fr-CA', 'fr'],
    ['de', 'de'],
    ['hi-IN', 'hi'],
    ['id-ID', 'id'],
    ['it-IT', 'it'],
    ['ko-KR', 'ko'],
    ['pt-BR', 'pt-BR'],
    ['pt_BR', 'pt-BR'],
    ['pt-PT', 'pt-BR'],
    ['es-ES', 'es'],
    ['es', 'es-419'],
    ['es-MX', 'es-419'],
    ['en-GB', 'en'],
    ['nl-NL', 'en'],
    ['', 'en'],
  ])('%s gives %s', (tag, locale) => {
    expect(detectLocale(tag)).toBe(locale);
  });

  it('reads the web view language when no tag is given', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('ko-KR');
    expect(detectLocale()).toBe('ko');
  });
});

describe('applyLocaleSetting', () => {
  it.each([
    ['fr', 'fr'],
    ['es-419', 'es-419'],
    ['', 'ja'],
    ['xx', 'ja'],
    [undefined, 'ja'],
  ])('%s makes %s current', (value, locale) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('ja');
    applyLocaleSetting(value);
    expect(getLocale()).toBe(locale);
    expect(document.documentElement.lang).toBe(locale);
  });
});

describe('translate across locales', () => {
  it('shows the current locale, placeholders filled', () => {
    setLocale('de');
    expect(translate('downloads.active', { count: 2 })).toBe('2 aktiv');
    setLocale('ja');
    expect(translate('notification.completedCount', { count: 3 })).toBe('3 件のダウンロードが完了しました');
  });

  it('redraws visible texts at once when the locale changes', () => {
    const stage = new Stage();
    const { target } = stage;
    stage.show(Sidebar, { pathname: '/' });
    expect(target.textContent).toContain('History');
    setLocale('fr');
    flushSync();
    expect(target.textContent).toContain('Historique');
    expect(target.textContent).toContain('Réduire');
    expect(target.textContent).not.toContain('History');
    stage.remove();
  });
});
