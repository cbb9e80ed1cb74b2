import { afterEach, describe, expect, it } from 'vitest';
import { en } from './tables/en';
import { getLocale, setLocale, translate } from './translate.svelte';

afterEach(() => setLocale('en'));

describe('translate', () => {
  it.each([
    ['a known key', 'nav.downloads', undefined, 'Downloads'],
    ['a key no table holds is shown as the key', 'warning.some_new_warning', undefined, 'warning.some_new_warning'],
    ['values for a text without placeholders change nothing', 'nav.history', { count: 2 }, 'History'],
  ])('%s', (_label, key, values, text) => {
    expect(translate(key, values)).toBe(text);
  });

  it('falls back to English for a locale without the key', () => {
    setLocale('fr');
    en['test.onlyEnglish'] = 'Only in English';
    try {
      expect(getLocale()).toBe('fr');
      expect(translate('test.onlyEnglish')).toBe('Only in English');
      expect(translate('sidebar.collapse')).toBe('Réduire');
    } finally {
      delete en['test.onlyEnglish'];
    }
  });

  it('fills every occurrence of each placeholder and leaves unnamed ones alone', () => {
    en['test.placeholders'] = '{count} of {count} done, {speed} left at {eta}';
    try {
      expect(translate('test.placeholders', { count: 3, speed: '1.50 MB/s' })).toBe(
        '3 of 3 done, 1.50 MB/s left at {eta}',
      );
    } finally {
      delete en['test.placeholders'];
    }
  });
});
