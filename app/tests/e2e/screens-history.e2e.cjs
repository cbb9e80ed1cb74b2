'use strict';
// The History screen in the real window against the real back end: entries
// made by real downloads of a local stream, grouped under Today with HH:MM
// times; search, open a file, delete one entry, clear a day and clear all,
// and screenshots in light, dark and Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Key, By } = require('selenium-webdriver');
const { Desktop, waitFor } = require('./lib/harness.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

let desktop;
let driver;
let media;
let streams;
const done = [];

const { page, click, shot, shotInThemes, downloadsReady, toDownloads, toHistory } = screenHelpers(() => driver, () => desktop);
const entries = () => page(`return [...document.querySelectorAll('[data-entry]')].map((e) => ({ id: e.dataset.entry,
  name: e.querySelector('[data-name]').textContent, time: e.querySelector('[data-time]').textContent,
  path: e.querySelector('[data-path]')?.dataset.path ?? '' }))`);
const labels = () => page('return [...document.querySelectorAll("[data-group-label]")].map((e) => e.textContent)');
const stored = async () => (await desktop.invoke('plugin:mivo|history', { queryJson: '{"limit":100}' })).ok.entries;

// Every visit starts afresh, so the screen is entered from Downloads each time.
async function openHistory() {
  await toDownloads();
  await toHistory();
}

async function search(text) {
  await page(`const box = document.querySelector('[data-search]'); box.value = arguments[0];
    box.dispatchEvent(new Event('input', { bubbles: true }));`, text);
  await driver.findElement(By.css('[data-search]')).sendKeys(Key.ENTER);
}

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-screens-history-'));
  makeHls(path.join(streams, 'slow', 'clip'), 2);
  media = await serveMedia(streams);
  desktop = await Desktop.start('screens-history');
  driver = await desktop.launchApp();
  await desktop.waitForPage();
  await desktop.skipExtensionSetup();
  await downloadsReady();
  for (const name of ['alpha', 'bravo', 'charlie']) {
    const id = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/slow/${name}/clip/index.m3u8` })).ok;
    assert.ok(id, `task for ${name}`);
    done.push(id);
  }
  await waitFor('three downloads in the history', async () => (await stored()).length >= 3, 60000);
});

after(async () => {
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

test('the completed downloads are listed under Today, newest first, with HH:MM times and their files', async () => {
  await openHistory();
  const list = await entries();
  const back = await stored();
  assert.deepEqual(list.map((e) => e.id), back.map((e) => e.id));
  assert.deepEqual(new Set(list.map((e) => e.id)), new Set(done));
  assert.deepEqual(await labels(), ['Today']);
  for (const e of list) {
    // hour and minute, two digits each, in the web view's own clock format
    assert.match(e.time, /^\d{2}:\d{2}( [AP]M)?$/);
    assert.ok(fs.existsSync(e.path), `file ${e.path}`);
  }
  await shotInThemes('screens-history');
});

test('search narrows the list on Enter; the cross brings every entry back', async () => {
  await openHistory();
  await search('bravo');
  await waitFor('one match', async () => (await entries()).length === 1);
  const [only] = await entries();
  assert.equal(only.id, done[1]);
  await search('no-such-download');
  await waitFor('the no-match state', () => page('return document.querySelector("[data-state=empty] h2")?.textContent === "No matching downloads"'));
  await click('[data-action="clear-search"]');
  await waitFor('every entry again', async () => (await entries()).length === 3);
});

test('Open File hands the downloaded file to the system', async () => {
  await openHistory();
  const [first] = await entries();
  const before = desktop.opened().length;
  await click(`[data-entry="${first.id}"] [data-action="open-file"]`);
  await waitFor('the file opened', () => desktop.opened().length > before);
  assert.deepEqual(desktop.opened().slice(before), [first.path]);
});

test('Delete removes one entry from the back end; it stays gone after leaving the screen', async () => {
  await openHistory();
  await click(`[data-entry="${done[0]}"] [data-action="delete"]`);
  await waitFor('the entry gone', async () => !(await entries()).some((e) => e.id === done[0]));
  assert.ok(!(await stored()).some((e) => e.id === done[0]));
  await openHistory();
  assert.equal((await entries()).length, 2);
});

test('in Japanese; clearing older than 30 days keeps today, clearing the day empties the history', async () => {
  const record = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'ja' }) });
  await click('a[href="/"]');
  await waitFor('the Downloads screen', () => page('return !!document.querySelector("[data-screen=downloads]")'));
  await desktop.reloadPage();
  await openHistory();
  await waitFor('Japanese texts', () => page('return document.querySelector("[data-screen=history] h1").textContent !== "History"'));
  await click('[data-action="clear-menu"]');
  await shot('screens-history-ja');
  // The list reloads once the deletion is answered: a watcher notes the
  // loading state, so the check below reads the reloaded list, not the old.
  await page(`window.sawLoading = false;
    new MutationObserver(() => { if (document.querySelector('[data-state=loading]')) window.sawLoading = true; })
      .observe(document.body, { subtree: true, childList: true });`);
  await click('[data-clear="30"]');
  await waitFor('the menu closed and the list loaded again', () => page('return window.sawLoading && !document.querySelector("[data-clear-menu]") && !document.querySelector("[data-state=loading]")'));
  assert.equal((await entries()).length, 2);
  await click('[data-group] [data-action="clear-day"]');
  await waitFor('the empty state', () => page('return !!document.querySelector("[data-state=empty]")'));
  assert.deepEqual(await stored(), []);
  await shot('screens-history-ja-empty');
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'en' }) });
});
