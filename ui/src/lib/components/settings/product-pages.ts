// The product's web pages, opened with the system from the About tab's footer.
import type { Locale } from '$lib/i18n/translate.svelte';

/** The publisher's product page; the legal pages lie under it. */
export const PRODUCT_PAGE = 'https://corvalent.app/mivo';

export type ProductPage = 'product' | 'terms' | 'privacy';

/** The address of a product page; the legal pages in the interface's locale. */
export function productPageUrl(page: ProductPage, locale: Locale): string {
  if (page === 'product') return PRODUCT_PAGE;
  const lang = encodeURIComponent(locale);
  return `${PRODUCT_PAGE}/legal/${page}?lang=${lang}`;
}
