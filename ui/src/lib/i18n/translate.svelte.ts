// Interface texts by dotted key, in the current locale, redrawn when the locale changes.
import { TABLES } from './tables';
import { en } from './tables/en';

export const LOCALES = [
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
] as const;

export type Locale = (typeof LOCALES)[number];

let current = $state<Locale>('en');

export function isLocale(code: unknown): code is Locale {
  return typeof code === 'string' && (LOCALES as readonly string[]).includes(code);
}

/** The code of the locale in use. */
export function getLocale(): Locale {
  return current;
}

/** Makes `code` the locale in use; every text drawn through `translate` follows. */
export function setLocale(code: Locale): void {
  current = code;
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

/**
 * The locale for a system language tag. Letter case counts: "zh-hant" is not Traditional Chinese
 * and "ZH-TW" is not Chinese at all, as the system reports tags in their canonical case.
 */
export function detectLocale(tag: string = systemLanguage()): Locale {
  if (tag === 'zh-TW' || tag.startsWith('zh-Hant')) return 'zh-TW';
  if (tag.startsWith('zh')) return 'zh-CN';
  for (const code of ['ja', 'fr', 'de', 'hi', 'id', 'it', 'ko'] as const) {
    if (tag.startsWith(code)) return code;
  }
  if (tag === 'pt_BR' || tag.startsWith('pt')) return 'pt-BR';
  if (tag.startsWith('es-ES')) return 'es';
  if (tag.startsWith('es')) return 'es-419';
  return 'en';
}

function systemLanguage(): string {
  return typeof navigator !== 'undefined' && typeof navigator.language === 'string' ? navigator.language : '';
}

/** Applies the `locale` setting: one of the thirteen codes, or the system language for anything else. */
export function applyLocaleSetting(value: string | null | undefined): Locale {
  const code = isLocale(value) ? value : detectLocale();
  setLocale(code);
  return code;
}

/**
 * The text of `key` in the current locale, else in English, else the key itself; each `{name}` of
 * `values` is replaced wherever it occurs, and placeholders without a value stay as they are.
 */
export function translate(key: string, values?: Record<string, string | number>): string {
  let text = TABLES[current]?.[key] ?? en[key] ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.replaceAll(`{${name}}`, String(value));
    }
  }
  return text;
}
