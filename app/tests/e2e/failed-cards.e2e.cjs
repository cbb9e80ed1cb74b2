'use strict';
// Failed downloads as a user finds them again: a page the server does not
// have (404), a server that refuses the connection, and a file standing
// where the download folder should be. Each card says its cause in one
// sentence, with the full text one click away (Error Details); after a Quit
// and the next start, and after a kill -9 and the next start, every card
// reads the same sentence and the same details, kept with the task in the
// store. Screenshots before and after, light and dark, English, German and
// Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { freePort, waitFor, within } = require('./lib/harness.cjs');
const { closeServedWindow, openServedWindow } = require('./lib/downloads.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

const LOCALES = ['en', 'de', 'ja'];

let desktop;
let driver;
let server;
let folder;
let refusedPort;

const { page, exists, click, shotInThemes, downloadsReady, useLocale, toDownloads } = screenHelpers(() => driver, () => desktop);
const add = async (url) => (await desktop.invoke('plugin:mivo|add_url_task', { url })).ok;
const home = () => path.join(desktop.root, 'home');

// Every page the server is asked for is not there.
function missingPages() {
  const srv = http.createServer((req, res) => res.writeHead(404, { 'Content-Type': 'text/html' }).end('<p>No such page</p>'));
  return new Promise((resolve) => {
    srv.listen(0, '127.0.0.1', () => resolve({
      base: `http://127.0.0.1:${srv.address().port}`,
      close: () => new Promise((done) => { srv.closeAllConnections(); srv.close(done); }),
    }));
  });
}

// The status and the stored report of a task's row, read from the database file as it is on disk.
function storedRow(id) {
  const script = 'import json, sqlite3, sys\n'
    + 'db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)\n'
    + 'row = db.execute("SELECT status, error FROM tasks WHERE id = ?", (sys.argv[2],)).fetchone()\n'
    + 'print(json.dumps(row))\n';
  const row = JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path.join(desktop.dataDir, 'mivo.db'), id], { encoding: 'utf8' }));
  return row && { status: row[0], error: row[1] && JSON.parse(row[1]) };
}

// What the card of `id` says, and its Error Details: the sentence there and the full text.
async function readCard(id) {
  const card = `[data-task="${id}"]`;
  await waitFor(`the failed card ${id}`, () => page(`return document.querySelector('${card}')?.dataset.status === 'failed' && !!document.querySelector('${card} [data-error-cause]')`), 120000);
  const sentence = await page(`return document.querySelector('${card} [data-error-cause]').textContent.trim()`);
  await click(`${card} [data-action=error-details]`);
  await waitFor('Error Details', () => exists('[data-dialog=error] [data-error-message]'));
  const details = await page(`const d = document.querySelector('[data-dialog=error]');
    return { sentence: d.querySelector('[data-error-cause]').textContent.trim(), text: d.querySelector('[data-error-message]').textContent,
      cause: d.querySelector('[data-error-cause]').dataset.errorCause };`);
  return { sentence, details };
}

const closeDetails = async () => {
  await click('[data-dialog=error] [data-action=close], [data-dialog=error] button[aria-label=Close]');
  await waitFor('Error Details closed', async () => !(await exists('[data-dialog=error]')));
};

// Every card read in each language, with its screenshots (the last card's Error Details open);
// the page is left in English.
async function readAll(ids, moment) {
  const read = {};
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toDownloads();
    read[locale] = {};
    for (const [name, id] of Object.entries(ids)) {
      read[locale][name] = await readCard(id);
      if (name !== Object.keys(ids).at(-1)) await closeDetails();
    }
    // The full text unfolded, as one click shows it.
    await page("document.querySelector('[data-dialog=error] [data-error-detail]').open = true");
    await shotInThemes(`failed-cards-${moment}-details-${locale}`);
    await closeDetails();
    await shotInThemes(`failed-cards-${moment}-${locale}`);
  }
  await useLocale('en');
  await toDownloads();
  return read;
}

// The next start of the application, once the previous one has ended.
async function startAgain() {
  driver = await desktop.launchApp();
  await downloadsReady(60000);
}

before(async () => {
  refusedPort = await freePort();
  ({ folder, server, desktop, driver } = await openServedWindow('failed-cards', () => missingPages()));
  // yt-dlp ready at once: Debian's, where the runtime looks for it.
  const site = path.join(desktop.dataDir, 'python', 'lib', 'python3.11', 'site-packages');
  fs.mkdirSync(site, { recursive: true });
  fs.cpSync('/usr/lib/python3/dist-packages/yt_dlp', path.join(site, 'yt_dlp'), { recursive: true });
  await downloadsReady(60000);
  await desktop.skipExtensionSetup();
});

after(() => closeServedWindow({ desktop, server, folder }));

const ENGLISH = {
  missing: 'The server answered 404: there is nothing at this address.',
  refused: 'Could not connect to the server. Check the address and your connection.',
  folder: 'The download folder ~/Downloads cannot be used: a file is in its place.',
};

test('a failed card reads the same sentence and the same Error Details after a Quit and after a kill -9', async () => {
  const downloads = (await desktop.invoke('plugin:mivo|get_settings')).ok.downloadDir;
  assert.equal(downloads, path.join(home(), 'Downloads'));
  const ids = {
    missing: await add(`${server.base}/gone.html`),
    refused: await add(`http://127.0.0.1:${refusedPort}/watch?v=1`),
  };
  for (const id of Object.values(ids)) await waitFor(`task ${id} failed`, async () => storedRow(id)?.error, 120000);
  // A file where the download folder should be.
  fs.rmSync(downloads, { recursive: true, force: true });
  fs.writeFileSync(downloads, 'a file, not a folder');
  ids.folder = await add(`${server.base}/clip.mp4`);
  await waitFor(`task ${ids.folder} failed`, async () => storedRow(ids.folder)?.error, 60000);

  const first = await readAll(ids, 'before');
  for (const [name, sentence] of Object.entries(ENGLISH)) {
    assert.equal(first.en[name].sentence, sentence, name);
    assert.equal(first.en[name].details.sentence, sentence, name);
    // Each language has a sentence of its own, and the same full text.
    assert.notEqual(first.de[name].sentence, sentence, name);
    assert.equal(first.de[name].details.text, first.en[name].details.text, name);
  }
  assert.match(first.en.missing.details.text, /HTTP Error 404/);
  assert.match(first.en.refused.details.text, /Connection refused/);
  assert.match(first.en.folder.details.text, new RegExp(`download folder ${downloads}`));
  assert.equal(first.de.folder.sentence, 'Der Download-Ordner ~/Downloads kann nicht verwendet werden: An seiner Stelle liegt eine Datei.');
  // The store keeps each report with its task.
  assert.deepEqual(storedRow(ids.folder).error.path, downloads);
  assert.equal(storedRow(ids.missing).error.http_status, 404);
  assert.equal(storedRow(ids.refused).error.kind, 'CannotConnect');

  // Quit (Ctrl+Q) and start again.
  await desktop.helper('x11_window.py', 'key', 'Mivo 2', 'Control_L+q');
  assert.deepEqual(await within(20000, 'the application to end', desktop.app.exited), { code: 0, signal: null });
  await startAgain();
  assert.deepEqual(await readAll(ids, 'after-quit'), first);

  // The folder back in its place: the card of the earlier failure still says what happened then.
  fs.rmSync(downloads);
  fs.mkdirSync(downloads);
  // One more failure, then kill -9 as soon as the store has it, and start again.
  ids.again = await add(`${server.base}/gone-too.html`);
  await waitFor(`task ${ids.again} stored as failed`, async () => storedRow(ids.again)?.error, 120000);
  process.kill(desktop.app.proc.pid, 'SIGKILL');
  assert.equal((await within(20000, 'the killed application to end', desktop.app.exited)).signal, 'SIGKILL');
  await startAgain();
  const killed = await readAll(ids, 'after-kill');
  const { again, ...earlier } = killed.en;
  assert.deepEqual(earlier, first.en);
  assert.equal(again.sentence, ENGLISH.missing);
  for (const locale of LOCALES) {
    const { again: _again, ...rest } = killed[locale];
    assert.deepEqual(rest, first[locale], locale);
  }
});
