import { afterEach, describe, expect, it } from 'vitest';
import { setLocale, translate } from '$lib/i18n/translate.svelte';
import { trayMenuTexts } from './tray';

afterEach(() => setLocale('en'));

describe('trayMenuTexts', () => {
  it.each([
    ['en', ['Show Mivo 2', 'Pause All', 'Resume All', 'Quit']],
    ['de', ['Mivo 2 anzeigen', 'Alle pausieren', 'Alle fortsetzen', 'Beenden']],
    ['ja', ['Mivo 2 を表示', 'すべて一時停止', 'すべて再開', '終了']],
  ] as const)('names the shell menu items in %s', (locale, texts) => {
    setLocale(locale);
    const items = trayMenuTexts(translate);
    expect(items.map((item) => item.id)).toEqual(['show', 'pause_all', 'resume_all', 'quit']);
    expect(items.map((item) => item.text)).toEqual(texts);
  });
});
