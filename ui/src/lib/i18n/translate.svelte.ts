// Interface texts by dotted key, in the current locale, redrawn when the locale changes.
import { en } from './tables/en';

export const LOCALES = [
  'en', 'zh-TW', 'zh-CN', 'ja', 'fr', 'de', 'hi', 'id', 'it', 'ko', 'pt-BR', 'es', 'es-419'
] as const;

export type Locale = (typeof LOCALES)[number];

const TABLES: Partial<Record<Locale, Record<string, string>>> = { en };

let current = $state<Locale>('en');

/** The code of the locale in use. */
export function getLocale(): Locale {
  return current;
}

/** Makes `code` the locale in use; every text drawn through `translate` follows. */
export function setLocale(code: Locale): void {
  current = code;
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
