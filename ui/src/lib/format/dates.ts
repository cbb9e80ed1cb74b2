// Dates and times as the interface's language writes them, whatever the web view's own locale is.
import { getLocale } from '$lib/i18n/translate.svelte';

/** The date and time of `date`, in `locale` (by default the interface's). */
export function dateTimeText(date: Date, locale: string = getLocale()): string {
  return date.toLocaleString(locale);
}
