'use strict';
// The Downloads screen across the ends of the application, in the real
// window: with Concurrent Downloads at 2, a profile holds downloads waiting,
// running, paused and completed (a stream, a page resolved by yt-dlp, files
// named by their server); after a Quit and a start, and after a kill -9 and a
// start, every card reads as before (title, badge, state line, size), the two
// that ran run again and the waiting ones wait, never more than two run, and
// the footer's counts are true. Each moment is kept as screenshots, light and
// dark, in English and German.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { Desktop, waitFor, within } = require('./lib/harness.cjs');
const { downloadsScreen, shownBytes } = require('./lib/downloads.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');

const DEBIAN_YTDLP = '/usr/lib/python3/dist-packages/yt_dlp';
const LIMIT = 2;

let desktop;
let driver;
let media;
let files;
let folder;

const { page, cards, waitStatus, click } = downloadsScreen(() => driver);
const invoke = (command, args) => desktop.invoke(command, args);
const task = async (id) => (await invoke('plugin:mivo|get_task', { taskId: id })).ok;
const add = async (url) => {
  const id = (await invoke('plugin:mivo|add_url_task', { url })).ok;
  assert.ok(id, `no task for ${url}`);
  return id;
};

// A file server whose answers name their files: Content-Disposition with
// filename* (UTF-8) beside a plain filename, or a name without an extension
// beside its type.
function namingServer(dir) {
  const routes = {
    '/get/q3': { file: 'q3.bin', type: 'application/pdf',
      disposition: "attachment; filename=\"report.pdf\"; filename*=UTF-8''Quarterly%20Report%20%E2%80%93%20Q3.pdf" },
    '/get/photos': { file: 'photos.bin', type: 'application/zip', disposition: 'attachment; filename="Holiday Photos"' },
  };
  fs.writeFileSync(path.join(dir, 'q3.bin'), crypto.randomBytes(300 * 1024));
  fs.writeFileSync(path.join(dir, 'photos.bin'), crypto.randomBytes(700 * 1024));
  const server = http.createServer((req, res) => {
    const route = routes[req.url.split('?')[0]];
    if (!route) return res.writeHead(404).end();
    const body = fs.readFileSync(path.join(dir, route.file));
    res.writeHead(200, { 'Content-Type': route.type, 'Content-Disposition': route.disposition, 'Content-Length': String(body.length) });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    base: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
  })));
}

// What every card shows, with its badge and placeholder symbol, and the footer's counts.
const screen = () => page(`return {
  cards: [...document.querySelectorAll('[data-task]')].map((c) => ({ id: c.dataset.task, status: c.dataset.status,
    title: c.querySelector('[data-title]').textContent, badge: c.querySelector('[data-title] + span')?.textContent.trim(),
    symbol: c.querySelector('[data-symbol]')?.dataset.symbol,
    line: c.querySelector('[data-state]').textContent.replace(/\\s+/g, ' ').trim() })),
  active: document.querySelector('[data-count="active"]')?.textContent.trim(),
  queued: document.querySelector('[data-count="queued"]')?.textContent.trim() }`);

// From the page's first moments on, the most cards it ever drew running at once.
const watchRunning = () => page(`window.__mostRunning = 0;
  const note = () => { window.__mostRunning = Math.max(window.__mostRunning, document.querySelectorAll('[data-task][data-status="running"]').length); };
  note();
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-status'] });`);
// Over every page of the test so far.
let most = 0;
const mostRunning = async () => (most = Math.max(most, await page('return window.__mostRunning')));

async function downloadsReady() {
  await waitFor('the Downloads screen with the core ready', () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'), 60000);
  await page('document.querySelector(\'[data-dialog="extension-setup"] [data-ext="skip"]\')?.click()');
}

async function useLocale(locale) {
  await mostRunning();
  const record = (await invoke('plugin:mivo|get_settings')).ok;
  await invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale }) });
  await desktop.reloadPage();
  await waitFor(`the page in ${locale}`, () => page('return document.documentElement.lang === arguments[0]', locale), 30000);
  await downloadsReady();
  await watchRunning();
}

// The list's top and its end (the completed cards), light and dark.
async function shots(name) {
  for (const shade of ['light', 'dark']) {
    await page(`document.documentElement.classList.toggle('dark', ${shade === 'dark'})`);
    await page('document.querySelector("[data-task]").scrollIntoView({ block: "end" })');
    await desktop.screenshot(`restart-cards-${name}-${shade}`);
    await page('[...document.querySelectorAll("[data-task]")].at(-1).scrollIntoView({ block: "end" })');
    await desktop.screenshot(`restart-cards-${name}-${shade}-end`);
  }
  await page('document.documentElement.classList.remove("dark")');
  await page('document.querySelector("[data-task]").scrollIntoView({ block: "end" })');
}

let ids;
// What the cards read in English and German before the first restart.
const before_ = {};

// The screen once it has settled: the two that ran are running again, the rest as they were.
async function settled(what) {
  let last;
  return waitFor(`${what}: the screen settled`, async () => {
    last = await screen();
    const of = (id) => last.cards.find((c) => c.id === id);
    const ok = last.cards.length === Object.keys(ids).length &&
      ['river', 'forest'].every((n) => of(ids[n])?.status === 'running' && / · /.test(of(ids[n]).line)) &&
      ['canyon', 'glacier'].every((n) => of(ids[n])?.status === 'pending') && of(ids.meadow)?.status === 'paused' &&
      ['harbour', 'page', 'q3', 'photos'].every((n) => of(ids[n])?.status === 'completed');
    return ok && last;
  }, 60000).catch((error) => { throw new Error(`${error.message}; screen: ${JSON.stringify(last)}`); });
}

// The cards' words that do not move while the screen has settled: the running ones' speeds and counts do.
function steady(shown) {
  const byId = Object.fromEntries(shown.cards.map((c) => [c.id, c]));
  return Object.fromEntries(Object.entries(ids).map(([name, id]) => {
    const { title, status, badge, symbol, line } = byId[id];
    return [name, { title, status, badge, symbol, line: status === 'running' ? null : line }];
  }));
}

// Reads the settled screen in English and German, with its screenshots, and leaves it in English.
async function readBothLanguages(moment) {
  const en = await settled(`${moment} (English)`);
  await shots(`${moment}-en`);
  await useLocale('de');
  const de = await settled(`${moment} (German)`);
  await shots(`${moment}-de`);
  await useLocale('en');
  return { en, de };
}

function assertSameAsBefore(moment, shown) {
  for (const language of ['en', 'de']) {
    const order = (screenOf) => screenOf.cards.map((c) => Object.keys(ids).find((name) => ids[name] === c.id));
    assert.deepEqual(order(shown[language]), order(before_[language]), `${moment}, ${language}: the cards' order`);
    assert.deepEqual(steady(shown[language]), steady(before_[language]), `${moment}, ${language}`);
    assert.equal(shown[language].active, before_[language].active, `${moment}, ${language}: the Active count`);
    assert.equal(shown[language].queued, before_[language].queued, `${moment}, ${language}: the Queued count`);
  }
}

async function startAgain() {
  driver = await desktop.launchApp();
  await watchRunning();
  await downloadsReady();
}

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-restart-cards-'));
  makeHls(path.join(folder, 'harbour'), 3);
  for (const name of ['meadow', 'river', 'forest', 'canyon', 'glacier']) makeHls(path.join(folder, 'slow', name), 12);
  const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100', '-t', '2', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '64k', '-movflags', '+faststart', path.join(folder, 'clip.mp4')], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  media = await serveMedia(folder);
  // A page as yt-dlp's generic reader finds one: its video described in schema.org's words.
  const video = { '@context': 'https://schema.org', '@type': 'VideoObject', name: 'Evening Show', contentUrl: `${media.base}/clip.mp4`, uploadDate: '2026-01-01' };
  fs.writeFileSync(path.join(folder, 'evening.html'), `<!doctype html><html><head><title>Evening Show</title></head><body>
    <script type="application/ld+json">${JSON.stringify(video)}</script></body></html>`);
  fs.mkdirSync(path.join(folder, 'named'));
  files = await namingServer(path.join(folder, 'named'));
  desktop = await Desktop.start('restart-cards', { tray: true });
  // The managed Python runtime gets Debian's yt-dlp, as an installed one would be.
  const site = path.join(desktop.dataDir, 'python', 'lib', 'python3.11', 'site-packages');
  fs.mkdirSync(site, { recursive: true });
  fs.cpSync(DEBIAN_YTDLP, path.join(site, 'yt_dlp'), { recursive: true });
  driver = await desktop.launchApp();
  await downloadsReady();
  await desktop.skipExtensionSetup();
  const ytdlpStep = () => /\[mivo\] (yt-dlp:|yt-dlp update failed:)/.test(desktop.app.stdout + desktop.app.stderr);
  await waitFor("the start-up's yt-dlp step", ytdlpStep, 60000);
  const record = (await invoke('plugin:mivo|get_settings')).ok;
  await invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, concurrentLimit: LIMIT, locale: 'en' }) });
});

after(async () => {
  await desktop?.stop();
  await media?.close();
  await files?.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

test('downloads waiting, running, paused and completed read as before after a Quit and after a kill -9', async () => {
  ids = {};
  // Completed: a stream, a page and two files named by their server.
  ids.harbour = await add(`${media.base}/harbour/index.m3u8`);
  await waitStatus(ids.harbour, 'completed', 60000);
  ids.page = await add(`${media.base}/evening.html`);
  await waitStatus(ids.page, 'completed', 90000);
  ids.q3 = await add(`${files.base}/get/q3`);
  await waitStatus(ids.q3, 'completed', 60000);
  ids.photos = await add(`${files.base}/get/photos`);
  await waitStatus(ids.photos, 'completed', 60000);
  // Paused after its first two segments (the rest are held back by the server).
  ids.meadow = await add(`${media.base}/slow/meadow-hold2/meadow/index.m3u8`);
  await waitFor('bytes of meadow', async () => /B\/s · [1-9]/.test((await cards()).find((c) => c.id === ids.meadow)?.line ?? ''), 30000);
  await click(`[data-task="${ids.meadow}"] [data-action=pause]`);
  await waitStatus(ids.meadow, 'paused');
  // Running: two that get three segments each and then wait for the rest.
  ids.river = await add(`${media.base}/slow/river-hold3/river/index.m3u8`);
  ids.forest = await add(`${media.base}/slow/forest-hold3/forest/index.m3u8`);
  // Waiting: Concurrent Downloads is taken.
  ids.canyon = await add(`${media.base}/slow/canyon-hold3/canyon/index.m3u8`);
  ids.glacier = await add(`${media.base}/slow/glacier-hold3/glacier/index.m3u8`);
  await watchRunning();

  const dir = (await invoke('plugin:mivo|get_settings')).ok.downloadDir;
  const named = fs.readdirSync(dir).filter((f) => !f.startsWith('.')).sort();
  assert.ok(named.includes('Quarterly Report – Q3.pdf') && named.includes('Holiday Photos.zip'), JSON.stringify(named));

  const first = await readBothLanguages('before');
  before_.en = first.en;
  before_.de = first.de;
  const expected = {
    harbour: { title: 'harbour', badge: 'M3U8', symbol: 'play' },
    page: { title: 'Evening Show', badge: 'YTDLP', symbol: 'play' },
    q3: { title: 'Quarterly Report – Q3.pdf', badge: 'PDF', symbol: 'file' },
    photos: { title: 'Holiday Photos.zip', badge: 'ZIP', symbol: 'file' },
    meadow: { title: 'meadow', status: 'paused' },
    river: { title: 'river', status: 'running' },
    forest: { title: 'forest', status: 'running' },
    canyon: { title: 'canyon', status: 'pending', line: 'Waiting to start' },
    glacier: { title: 'glacier', status: 'pending', line: 'Waiting to start' },
  };
  const shownBefore = steady(before_.en);
  for (const [name, want] of Object.entries(expected)) {
    for (const [field, value] of Object.entries(want)) assert.equal(shownBefore[name][field], value, `${name}.${field}: ${JSON.stringify(shownBefore[name])}`);
  }
  // A completed card's size is its file's.
  for (const name of ['harbour', 'page', 'q3', 'photos']) {
    const done = await task(ids[name]);
    const size = fs.statSync(done.file_path).size;
    assert.equal(done.size, size, `${name}: ${JSON.stringify(done)}`);
    const shown = shownBytes(shownBefore[name].line);
    assert.ok(Math.abs(shown - size) <= size * 0.005, `${name}: "${shownBefore[name].line}" for ${size} bytes`);
  }
  assert.match(before_.en.active, /^4 /, 'running and waiting');
  assert.match(before_.en.queued, /^2 /, 'waiting');
  assert.ok((await mostRunning()) <= LIMIT, `${await mostRunning()} running`);

  // Quit (Ctrl+Q) and start.
  await mostRunning();
  await desktop.helper('x11_window.py', 'key', 'Mivo 2', 'Control_L+q');
  assert.deepEqual(await within(15000, 'the application to end', desktop.app.exited), { code: 0, signal: null });
  await startAgain();
  const afterQuit = await readBothLanguages('after-quit');
  assertSameAsBefore('after a Quit', afterQuit);
  assert.ok((await mostRunning()) <= LIMIT, `${await mostRunning()} running after a Quit`);

  // kill -9 and start.
  await mostRunning();
  desktop.app.proc.kill('SIGKILL');
  assert.deepEqual(await within(15000, 'the application to end', desktop.app.exited), { code: null, signal: 'SIGKILL' });
  await startAgain();
  const afterKill = await readBothLanguages('after-kill');
  assertSameAsBefore('after a kill -9', afterKill);
  assert.ok((await mostRunning()) <= LIMIT, `${await mostRunning()} running after a kill`);

  // The names stay in the back end's record too.
  for (const name of ['harbour', 'page', 'q3', 'photos', 'meadow', 'canyon']) {
    assert.equal((await task(ids[name])).name, expected[name].title, name);
  }
});
