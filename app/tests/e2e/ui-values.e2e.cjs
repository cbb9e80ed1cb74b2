'use strict';
// Values a user can read, and controls that say whether they can act, in the
// real window: the bulk buttons of an empty list; History's newest-200 note,
// its paths from "~" with their ends in view and Open File on a file that is
// gone; the Download Location from "~" and Browse starting there; the
// bandwidth slider's Unlimited; subtitle languages by name; the Remove window
// naming a single file; the prompt's Save to from "~". Screenshots in light
// and dark, English, German and Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { waitFor } = require('./lib/harness.cjs');
const { openDialogSession, sessionHelpers, browserRequest } = require('./lib/dialog-session.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

const LOCALES = ['en', 'de', 'ja'];
// Rows in the history, more than the 200 the screen shows.
const ROWS = 230;

let session;
let desktop;
let driver;
let media;
let bridge;
let home;

const { calls } = sessionHelpers(() => session);
const { page, exists, click, shotInThemes, toDownloads, toHistory, toSettings, useLocale } = screenHelpers(() => driver, () => desktop);
const text = (selector) => page('return document.querySelector(arguments[0])?.textContent.trim() ?? null', selector);
const gone = (selector) => waitFor(`${selector} closed`, async () => !(await exists(selector)));
const settings = async () => (await desktop.invoke('plugin:mivo|get_settings')).ok;
const bulk = () => page('return ["pause-all", "resume-all", "clear"].map((a) => document.querySelector(`[data-action="${a}"]`).disabled)');

// Rows written into the application's own database, as finished downloads of earlier days leave them.
function seedHistory(rows) {
  const script = `
import sqlite3, sys, json
rows = json.load(sys.stdin)
db = sqlite3.connect(sys.argv[1], timeout=30)
with db:
    db.executemany("INSERT INTO history(task_id, url, page_url, path, size, finished_at, error) VALUES(?,?,?,?,?,?,NULL)",
                   [(r["task"], r["url"], None, r["path"], r["size"], r["at"]) for r in rows])
db.close()
`;
  const r = spawnSync('/usr/bin/python3', ['-c', script, path.join(desktop.dataDir, 'mivo.db')], { input: JSON.stringify(rows), encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

before(async () => {
  session = await openDialogSession('ui-values');
  ({ desktop, driver, media, bridge } = session);
  home = path.join(desktop.root, 'home');
  await page('document.documentElement.classList.remove("dark")');
});

after(() => session?.close());

test('with no download in the list, Pause All, Resume All and Clear Tasks are off; one download turns them on', async () => {
  await toDownloads();
  await waitFor('the empty list', () => exists('[data-state="empty"]'));
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toDownloads();
    assert.deepEqual(await bulk(), [true, true, true]);
    await shotInThemes(`values-empty-${locale}`);
  }
  await useLocale('en');
  await toDownloads();
  const id = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/hls/index.m3u8` })).ok;
  await waitFor('the buttons on', async () => JSON.stringify(await bulk()) === '[false,false,false]');
  await waitFor('the download completed', () => exists(`[data-task="${id}"][data-status="completed"]`), 60000);
});

test('the Remove window names a single file by the title its card shows', async () => {
  await toDownloads();
  const id = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/hls/seg000.ts` })).ok;
  await waitFor('the file downloaded', () => exists(`[data-task="${id}"][data-status="completed"]`), 60000);
  const title = await text(`[data-task="${id}"] [data-title]`);
  assert.ok(title, 'the card has a title');
  await click(`[data-task="${id}"] [data-action=remove]`);
  await waitFor('the Remove window', () => exists('[data-dialog="remove"] h2 + p'));
  assert.equal(await text('[data-dialog="remove"] h2 + p'), title);
  await shotInThemes('values-remove-en');
  await click('[data-dialog="remove"] [data-action="confirm-remove"]');
  await gone(`[data-task="${id}"]`);
});

test('History: paths from "~" with their ends in view, a word for a file that is gone, and the newest 200 said at the end', async () => {
  // Longer than a row is wide.
  const folder = path.join(home, 'Downloads', 'Series of long folder names', 'Season one of the series', 'Episodes in full length',
    'Kept in the order they were shown', 'With their subtitles beside them');
  fs.mkdirSync(folder, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  const rows = Array.from({ length: ROWS }, (_, i) => ({
    task: `seeded-${i}`, url: `http://127.0.0.1/clip-${i}.mp4`, path: path.join(folder, `clip number ${i}.mp4`), size: 1000 + i, at: now - (ROWS - i) * 60,
  }));
  seedHistory(rows);
  const kept = rows[ROWS - 1].path;
  const lost = rows[ROWS - 2].path;
  fs.writeFileSync(kept, 'a file that is there');
  const entry = async (file) => page('return document.querySelector(`[data-entry] [data-path="${arguments[0]}"]`)?.closest("[data-entry]").dataset.entry', file);

  await toHistory();
  await waitFor('the seeded rows', () => entry(kept), 30000);
  const line = await page(`const p = document.querySelector('[data-entry] [data-path="${kept}"]');
    const folders = p.querySelector('[data-path-folders]'); const name = p.querySelector('[data-path-name]');
    return { text: p.textContent.trim(), cut: folders.scrollWidth > folders.clientWidth,
      nameWhole: name.scrollWidth <= name.clientWidth && name.getBoundingClientRect().right <= p.getBoundingClientRect().right + 1 };`);
  assert.ok(line.text.startsWith('~/Downloads/') && line.text.endsWith('/clip number 229.mp4'), line.text);
  assert.ok(line.cut, `the path fits its row, so this shows nothing: ${JSON.stringify(line)}`);
  assert.ok(line.nameWhole, `the file's own name is cut: ${JSON.stringify(line)}`);

  // Open File: the file that is there goes to the system; the one that is gone says so on its row.
  const opened = desktop.opened().length;
  await click(`[data-entry="${await entry(kept)}"] [data-action=open-file]`);
  await waitFor('the file handed to the system', () => desktop.opened().slice(opened).some((l) => l.includes(kept)));
  const lostId = await entry(lost);
  await click(`[data-entry="${lostId}"] [data-action=open-file]`);
  await waitFor('the row saying the file is gone', () => exists(`[data-entry="${lostId}"] [data-missing]`));
  assert.equal(await text(`[data-entry="${lostId}"] [data-missing]`), 'The file is no longer there: it was moved or deleted.');
  assert.ok(!desktop.opened().slice(opened).some((l) => l.includes(lost)), 'the missing file was handed on');
  await shotInThemes('values-history-missing-en');

  const missing = {
    en: 'The file is no longer there: it was moved or deleted.',
    de: 'Die Datei ist nicht mehr da: Sie wurde verschoben oder gelöscht.',
    ja: 'ファイルが見つかりません。移動または削除されました。',
  };
  const notes = {
    en: 'These are the newest 200 downloads. Search to find older ones.',
    de: 'Dies sind die neuesten 200 Downloads. Ältere finden Sie über die Suche.',
    ja: '最新の 200 件のダウンロードを表示しています。古いものは検索で見つかります。',
  };
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toHistory();
    await waitFor('the newest-200 note', () => exists('[data-history-cut]'), 30000);
    await click(`[data-entry="${lostId}"] [data-action=open-file]`);
    await waitFor('the row saying the file is gone', () => exists(`[data-entry="${lostId}"] [data-missing]`));
    assert.equal(await text(`[data-entry="${lostId}"] [data-missing]`), missing[locale]);
    assert.equal(await page('return document.querySelectorAll("[data-entry]").length <= 200'), true);
    assert.equal(await text('[data-history-cut]'), notes[locale]);
    await page('const list = document.querySelector("[data-history-cut]").parentElement; list.scrollTop = list.scrollHeight;');
    await shotInThemes(`values-history-end-${locale}`);
    await page('document.querySelector("[data-history-cut]").parentElement.scrollTop = 0');
    await shotInThemes(`values-history-top-${locale}`);
  }
  await useLocale('en');
  await toHistory();
  await page(`const box = document.querySelector('[data-search]'); box.value = 'clip number';
    box.dispatchEvent(new Event('input', { bubbles: true }));`);
  await driver.findElement(By.css('[data-search]')).sendKeys('\uE007');
  await waitFor('the note of a search', async () => (await text('[data-history-cut]')) === 'These are the newest 200 matches. Refine the search to find older ones.', 30000);
});

test('Settings: the download folder from "~", Browse opening in it, and the slider\'s 0 as Unlimited', async () => {
  const { downloadDir } = await settings();
  const unlimited = { en: 'Unlimited', de: 'Unbegrenzt', ja: '無制限' };
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toSettings('downloads');
    const location = await page('const p = document.querySelector("[data-setting=downloadDir] [data-path]"); return { text: p.textContent.trim(), path: p.dataset.path }');
    assert.deepEqual(location, { text: '~/Downloads', path: downloadDir });
    await shotInThemes(`values-settings-downloads-${locale}`);
    await toSettings('performance');
    await page(`const s = document.querySelector('[data-control=bandwidthLimit]'); s.value = '0';
      s.dispatchEvent(new Event('input', { bubbles: true })); s.dispatchEvent(new Event('change', { bubbles: true }));`);
    await waitFor('the limit stored', async () => (await settings()).bandwidthLimit === 0);
    const rate = await page(`return { shown: document.querySelector('[data-rate]').textContent.trim(), low: document.querySelector('[data-rate-end=low]').textContent.trim(),
      read: document.querySelector('[data-control=bandwidthLimit]').getAttribute('aria-valuetext') }`);
    assert.deepEqual(rate, { shown: unlimited[locale], low: unlimited[locale], read: unlimited[locale] });
    await shotInThemes(`values-settings-performance-${locale}`);
  }
  await useLocale('en');
  // Browse hands the chooser the folder in use; closing the chooser changes nothing.
  await toSettings('downloads');
  const before = (await calls('plugin:dialog|open')).length;
  await click('[data-action=browse]');
  const [asked] = await waitFor('the chooser asked for', async () => (await calls('plugin:dialog|open')).slice(before));
  assert.equal(asked.args.options.defaultPath, downloadDir);
  const title = 'Select Download Directory';
  await waitFor('the folder chooser', async () => JSON.parse(await desktop.helper('x11_window.py', 'info', title)).mapped === true, 20000);
  await desktop.helper('x11_window.py', 'close', title);
  await waitFor('the chooser gone', async () => JSON.parse(await desktop.helper('x11_window.py', 'info', title)).mapped !== true);
  assert.equal((await settings()).downloadDir, downloadDir);
});

test('subtitle languages by their names in the interface\'s language', async () => {
  const names = { en: ['English', 'French'], de: ['Englisch', 'Französisch'], ja: ['英語', 'フランス語'] };
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toDownloads();
    await click('[data-action="add"]');
    await (await driver.findElement(By.css('[data-dialog="add-task"] [data-field="url"]'))).sendKeys(`${media.base}/dash/manifest.mpd`);
    await click('[data-dialog="add-task"] [data-toggle="advanced"]');
    await waitFor('the resolved formats', () => exists('[data-dialog="add-task"] [data-list="video"] [data-format-id]'), 90000);
    await click('[data-dialog="add-task"] [data-toggle="subtitles"]');
    await waitFor('the subtitle list', () => exists('[data-dialog="add-task"] [data-list="manual"] [data-lang="fr"]'), 90000);
    const shown = await page('return [...document.querySelectorAll(\'[data-dialog="add-task"] [data-list="manual"] [data-lang-name]\')].map((n) => n.textContent.trim())');
    assert.deepEqual(shown, names[locale]);
    await shotInThemes(`values-subtitles-${locale}`);
    await click('[data-dialog="add-task"] [data-action="cancel"]');
    await gone('[data-dialog="add-task"]');
  }
  await useLocale('en');
});

test('the browser prompt shows Save to from "~", the folder\'s own name in view, and answers with the whole path', async () => {
  const deep = path.join(home, 'Videos', 'A folder with a rather long name', 'Another folder of the collection', 'Chosen');
  fs.mkdirSync(deep, { recursive: true });
  for (const locale of LOCALES) {
    // The language is chosen in Settings, which saves the whole record: the folder is set after it.
    await useLocale(locale);
    await toDownloads();
    await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...(await settings()), downloadDir: deep }) });
    const job = `values-${locale}`;
    // An address of its own each time: the bridge refuses one that is still being downloaded as a duplicate.
    bridge.send(browserRequest(job, `${media.base}/hls/index.m3u8?for=${locale}`, { url: 'http://127.0.0.1/watch', title: 'Clip' }));
    await waitFor('the prompt', () => exists('[data-dialog="consent"][data-armed="true"] [data-field="folder"]'), 30000);
    const field = await page(`const f = document.querySelector('[data-dialog="consent"] [data-field="folder"]');
      return { value: f.value, long: f.scrollWidth > f.clientWidth, endInView: f.scrollLeft + f.clientWidth >= f.scrollWidth - 1 }`);
    assert.deepEqual(field, { value: '~/Videos/A folder with a rather long name/Another folder of the collection/Chosen', long: true, endInView: true });
    await shotInThemes(`values-consent-${locale}`);
    await click('[data-dialog="consent"] [data-action="accept"]');
    await gone('[data-dialog="consent"]');
    const [answer] = (await calls('plugin:mivo|respond_event')).slice(-1);
    assert.equal(JSON.parse(answer.args.payloadJson).download_dir, deep);
    const received = await bridge.wait('taskReceived', (m) => m.type === 'taskReceived' && m.jobId === job, 60000);
    await waitFor('the download', () => exists(`[data-task="${received.taskId}"]`), 30000);
  }
  await useLocale('en');
});
