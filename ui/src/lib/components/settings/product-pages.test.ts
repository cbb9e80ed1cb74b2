import { describe, expect, it } from 'vitest';
import { PRODUCT_PAGE, productPageUrl } from './product-pages';

describe('product pages', () => {
  it.each([
    ['product', 'en', PRODUCT_PAGE],
    ['terms', 'en', `${PRODUCT_PAGE}/legal/terms?lang=en`],
    ['privacy', 'zh-TW', `${PRODUCT_PAGE}/legal/privacy?lang=zh-TW`],
    ['terms', 'es-419', `${PRODUCT_PAGE}/legal/terms?lang=es-419`],
  ] as const)('%s in %s', (page, locale, url) => {
    expect(productPageUrl(page, locale)).toBe(url);
  });

  it('is an https address of the publisher without a trailing slash', () => {
    expect(PRODUCT_PAGE).toMatch(/^https:\/\/[^/]+\/\S*[^/]$/);
  });
});
