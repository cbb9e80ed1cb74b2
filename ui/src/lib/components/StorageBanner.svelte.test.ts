// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { damagedFiles, storeRefusing } from '$lib/stores/flags';
import StorageBanner from './StorageBanner.svelte';
import { Stage } from '$lib/testing/stage';

let stage: Stage;

beforeEach(() => {
  storeRefusing.set(null);
  stage = new Stage();
});

afterEach(() => {
  stage.remove();
  damagedFiles.set([]);
});

describe('storage banner', () => {
  it('tells each kind of damaged data file in its own words, naming where it is kept', () => {
    damagedFiles.set([
      { kind: 'database_damaged', path: '/d/mivo.db.damaged-20261217T120000Z' },
      { kind: 'database_log_damaged', path: '/d/mivo.db.damaged-20261217T120000Z-wal' },
      { kind: 'rules_damaged', path: '/d/rules.json.damaged' },
    ]);
    stage.show(StorageBanner);
    const texts = stage.all('[data-banner="damaged-file"]').map((b) => b.textContent?.replace(/\s+/g, ' ').trim());
    expect(texts).toEqual([
      'The download list could not be read. It was kept as /d/mivo.db.damaged-20261217T120000Z and a new one was started. Dismiss',
      'The latest changes to the download list could not be read. They were kept as /d/mivo.db.damaged-20261217T120000Z-wal; the list shows what was saved before them. Dismiss',
      'Your site rules could not be read. They were kept as /d/rules.json.damaged. Dismiss',
    ]);
  });
});
