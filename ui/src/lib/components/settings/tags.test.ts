import { describe, expect, it } from 'vitest';
import { extensionUpdateOffered } from './tags';

describe('the extension block', () => {
  it.each([
    { info: null, offered: false },
    { info: { bundled_version: '1.2.0', installed_version: '1.2.0' }, offered: false },
    { info: { bundled_version: '1.3.0', installed_version: '' }, offered: false },
    { info: { bundled_version: '', installed_version: '1.2.0' }, offered: false },
    { info: { bundled_version: '1.3.0', installed_version: '1.2.0' }, offered: true },
  ])('offers an update for $info: $offered', ({ info, offered }) => {
    expect(extensionUpdateOffered(info)).toBe(offered);
  });
});
