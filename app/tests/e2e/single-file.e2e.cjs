'use strict';
// Single files over HTTP in the real window, as a user downloads them: a
// .zip added through the add dialog arrives byte for byte and is listed in
// History; a large file paused half-way, the application restarted, and resumed is fetched once (one
// whole request, then the bytes after the part on disk), its card's count
// never goes back, and the file is the server's. The files come from a
// small server on 127.0.0.1 that logs every request and keeps to a speed
// of its own, so a pause lands in the middle of the file.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { Desktop, waitFor } = require('./lib/harness.cjs');
const { closeServedWindow, downloadsScreen, openServedWindow, restartApp, shownBytes } = require('./lib/downloads.cjs');

const MB = 1024 * 1024;

let desktop;
let driver;
let files;
let server;

const { page, card, click, waitStatus, downloadsReady } = downloadsScreen(() => driver);
const downloadDir = async () => (await desktop.invoke('plugin:mivo|get_settings')).ok.downloadDir;

// `size` random bytes in `file`, written a piece at a time.
function randomFile(file, size) {
  const fd = fs.openSync(file, 'w');
  for (let left = size; left > 0; left -= 4 * MB) fs.writeSync(fd, crypto.randomBytes(Math.min(left, 4 * MB)));
  fs.closeSync(fd);
  return file;
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Serves the files of `dir` under "/files/" with their type, a strong ETag,
// HEAD and single byte ranges (If-Range honoured), at about `rate` bytes a
// second per response; every request is logged.
function fileServer(dir, types) {
  const log = [];
  const state = { rate: 8 * MB };
  const srv = http.createServer((req, res) => {
    const name = decodeURIComponent(req.url.replace(/^\/files\//, '').split('?')[0]);
    const file = path.join(dir, path.basename(name));
    log.push({ method: req.method, path: req.url, range: req.headers.range ?? null, ifRange: req.headers['if-range'] ?? null });
    if (!req.url.startsWith('/files/') || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const size = fs.statSync(file).size;
    const etag = `"${size}-${path.basename(file)}"`;
    let start = 0;
    let end = size - 1;
    let status = 200;
    const headers = { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream', ETag: etag, 'Accept-Ranges': 'bytes' };
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    if (range && (!req.headers['if-range'] || req.headers['if-range'] === etag)) {
      start = Number(range[1]);
      end = range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
      if (start >= size) {
        res.writeHead(416, { 'Content-Range': `bytes */${size}` }).end();
        return;
      }
      status = 206;
      headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
    }
    headers['Content-Length'] = String(end - start + 1);
    res.writeHead(status, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const fd = fs.openSync(file, 'r');
    let at = start;
    let closed = false;
    const finish = () => {
      if (!closed) fs.closeSync(fd);
      closed = true;
    };
    res.on('close', finish);
    // Pieces of a fortieth of a second at the current rate.
    const send = () => {
      if (closed) return;
      if (at > end) {
        finish();
        res.end();
        return;
      }
      const piece = Buffer.alloc(Math.min(Math.max(Math.floor(state.rate / 40), 16 * 1024), end - at + 1));
      fs.readSync(fd, piece, 0, piece.length, at);
      at += piece.length;
      const more = res.write(piece);
      const next = () => setTimeout(send, 25);
      if (more) next();
      else res.once('drain', next);
    };
    send();
  });
  return new Promise((resolve) => {
    srv.listen(0, '127.0.0.1', () => {
      resolve({
        base: `http://127.0.0.1:${srv.address().port}`,
        log,
        setRate: (rate) => (state.rate = rate),
        gets: (file) => log.filter((r) => r.method === 'GET' && r.path === `/files/${file}`),
        close: () => new Promise((done) => { srv.closeAllConnections(); srv.close(done); }),
      });
    });
  });
}

before(async () => {
  ({ folder: files, server, desktop, driver } = await openServedWindow('single-file', (folder) => {
    randomFile(path.join(folder, 'tool.zip'), 20 * MB);
    randomFile(path.join(folder, 'film.bin'), 200 * MB);
    return fileServer(folder, { '.zip': 'application/zip', '.bin': 'application/octet-stream' });
  }));
  await downloadsReady();
  await desktop.skipExtensionSetup();
});

after(() => closeServedWindow({ desktop, server, folder: files }));

test('a 20 MB .zip added through the add dialog arrives byte-identical and is in History', async () => {
  server.setRate(4 * MB);
  const url = `${server.base}/files/tool.zip`;
  await click('[data-action="add"]');
  await (await driver.findElement(By.css('[data-dialog="add-task"] [data-field="url"]'))).sendKeys(url);
  await click('[data-dialog="add-task"] [data-action="submit"]');
  await waitFor('the dialog to close', async () => !(await page('return !!document.querySelector(\'[data-dialog="add-task"]\')')));
  const id = await waitFor('the new card', () => page('return document.querySelector("[data-task]")?.dataset.task'));
  // The card counts the bytes of the file's known size.
  const running = await waitFor('bytes of 20 MB on the way', async () => {
    const shown = await card(id);
    return / · [1-9][\d.]* (KB|MB) \/ 20\.00 MB/.test(shown?.line ?? '') && shown;
  }, 30000).catch(async (error) => { throw new Error(`${error.message}; card: ${JSON.stringify(await card(id))}`); });
  assert.equal(running.status, 'running');
  await desktop.screenshot('single-file-zip-running');
  await waitStatus(id, 'completed', 60000);
  const done = await card(id);
  assert.match(done.title, /tool\.zip/, JSON.stringify(done));
  assert.match(done.line, /20\.00 MB/, JSON.stringify(done));
  const file = path.join(await downloadDir(), 'tool.zip');
  assert.equal((await desktop.invoke('plugin:mivo|get_task', { taskId: id })).ok.file_path, file);
  assert.equal(sha256(file), sha256(path.join(files, 'tool.zip')));
  await desktop.screenshot('single-file-zip-completed');

  const history = (await desktop.invoke('plugin:mivo|history', { queryJson: '{"limit":100}' })).ok.entries;
  assert.ok(history.some((e) => e.path === file && e.size === 20 * MB), JSON.stringify(history));
  await click('a[href="/history"]');
  await waitFor('the History screen with the zip', () =>
    page('const s = document.querySelector("[data-screen=history]"); return !!s && !document.querySelector("[data-state=loading]") && s.textContent.includes("tool.zip")'));
  await desktop.screenshot('single-file-zip-history');
  await click('a[href="/"]');
  await downloadsReady();
});

test('a 200 MB file paused, kept across a restart and resumed in the window is fetched once and its count never goes back', async () => {
  server.setRate(10 * MB);
  const url = `${server.base}/files/film.bin`;
  const file = path.join(await downloadDir(), 'film.bin');
  const id = (await desktop.invoke('plugin:mivo|add_url_task', { url })).ok;
  assert.ok(id);
  // The card's count, read as the window shows it, all along.
  const counts = [];
  let watching = true;
  const watcher = (async () => {
    while (watching) {
      const line = (await card(id).catch(() => null))?.line;
      const bytes = line ? shownBytes(line) : null;
      if (bytes !== null) counts.push({ bytes, line });
      await new Promise((r) => setTimeout(r, 100));
    }
  })();

  await waitFor('a third of the file on disk', () => {
    try { return fs.statSync(file).size > 60 * MB; } catch { return false; }
  }, 60000);
  await desktop.screenshot('single-file-big-running');
  await click(`[data-task="${id}"] [data-action=pause]`);
  const paused = await waitStatus(id, 'paused');
  const kept = fs.statSync(file).size;
  assert.ok(kept > 60 * MB && kept < 200 * MB, `kept ${kept}`);
  // The paused card counts what is kept, as of its last report (at most
  // about a second of transfer behind).
  const pausedBytes = shownBytes(paused.line);
  assert.match(paused.line, /Paused/i);
  assert.ok(pausedBytes !== null && pausedBytes <= kept * 1.005 && pausedBytes >= kept - 12 * MB,
    `paused card "${paused.line}", kept ${kept}`);
  await desktop.screenshot('single-file-big-paused');

  // The next launch shows it paused with the same count of the same size.
  driver = await restartApp(desktop, async (next) => {
    driver = next;
    await downloadsReady();
  });
  const restarted = await waitStatus(id, 'paused');
  assert.ok(shownBytes(restarted.line) >= pausedBytes && / \/ 200\.00 MB/.test(restarted.line),
    `after the restart "${restarted.line}", before it "${paused.line}"`);
  await desktop.screenshot('single-file-big-paused-after-restart');

  server.setRate(40 * MB);
  await click(`[data-task="${id}"] [data-action=resume]`);
  // Its own part file goes on unasked.
  await waitFor('bytes on the way again', async () => (await card(id))?.status === 'running' && /B\/s · \d/.test((await card(id)).line), 30000);
  assert.equal(await page('return !!document.querySelector(\'[data-dialog="consent"]\')'), false);
  await desktop.screenshot('single-file-big-resumed');
  await waitStatus(id, 'completed', 90000);
  watching = false;
  await watcher;

  assert.equal(sha256(file), sha256(path.join(files, 'film.bin')));
  const gets = server.gets('film.bin');
  assert.deepEqual(gets.map((g) => g.range), [null, `bytes=${kept}-`], JSON.stringify(server.log));
  assert.ok(gets[1].ifRange, 'the resume names the version it continues');
  // Never fewer bytes than the card showed before, paused or resumed.
  for (let i = 1; i < counts.length; i++) {
    assert.ok(counts[i].bytes >= counts[i - 1].bytes, `the count went back: ${counts[i - 1].line} -> ${counts[i].line}`);
  }
  assert.ok(counts.length > 10, `only ${counts.length} readings`);
  await desktop.screenshot('single-file-big-completed');
});
