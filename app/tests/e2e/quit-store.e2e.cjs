'use strict';
// Every way of quitting closes the store: mivo.db alone, copied without its
// -wal and -shm as a backup or a move to a new machine copies it, holds every
// task and the History. A start that finds a write-ahead log SQLite cannot
// replay keeps it beside the store and says so in the banner.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Child, Desktop, waitFor, within } = require('./lib/harness.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

const PYTHON = '/usr/bin/python3';

let desktop;
let driver;
let media;
let streams;
let trayHost;
let copies;
// Every task made here, with what it became: all of them are in each copy.
const made = [];

const { page, exists, text, shotInThemes, downloadsReady, toDownloads, useLocale } = screenHelpers(() => driver, () => desktop);

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-quit-store-'));
  copies = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-quit-store-copies-'));
  makeHls(path.join(streams, 'slow', 'clip'), 2);
  media = await serveMedia(streams);
  desktop = await Desktop.start('quit-store');
});

after(async () => {
  await trayHost?.stop();
  await desktop?.stop();
  await media?.close();
  for (const folder of [streams, copies]) if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

const database = () => path.join(desktop.dataDir, 'mivo.db');
const ended = () => within(15000, 'the application to end', desktop.app.exited);
const task = async (id) => (await desktop.invoke('plugin:mivo|get_task', { taskId: id })).ok;
const history = async () => (await desktop.invoke('plugin:mivo|history', { queryJson: '{"limit":100}' })).ok.entries;

// The tasks and History rows of a store file, read by SQLite itself.
function readStore(file) {
  const script = `import json, sqlite3, sys
db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
print(json.dumps({"tasks": dict(db.execute("SELECT id, status FROM tasks")),
                  "history": [r[0] for r in db.execute("SELECT url FROM history")]}))`;
  const run = spawnSync(PYTHON, ['-c', script, file], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// mivo.db alone, as a copy takes it.
function copyAlone(name) {
  const copy = path.join(copies, name, 'mivo.db');
  fs.mkdirSync(path.dirname(copy));
  fs.copyFileSync(database(), copy);
  return copy;
}

// A finished download (in the History) and a failed one, made by the real core.
async function downloadTwo(name) {
  const url = `${media.base}/slow/${name}/clip/index.m3u8`;
  const done = (await desktop.invoke('plugin:mivo|add_url_task', { url })).ok;
  const failed = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/${name}-missing/index.m3u8` })).ok;
  assert.ok(done && failed, `two tasks for ${name}`);
  await waitFor(`${name} completed and in the History`, async () =>
    (await task(done))?.status === 'Completed' && (await history()).some((e) => e.url === url), 60000);
  await waitFor(`${name}'s second task failed`, async () => (await task(failed))?.status === 'Failed', 60000);
  made.push({ id: done, status: 'Completed', url }, { id: failed, status: 'Failed' });
}

function assertHoldsEverything(copy) {
  const stored = readStore(copy);
  for (const { id, status, url } of made) {
    assert.equal(stored.tasks[id], status, `${id} in ${JSON.stringify(stored.tasks)}`);
    if (url) assert.ok(stored.history.includes(url), `${url} in the History ${JSON.stringify(stored.history)}`);
  }
}

async function startTrayHost() {
  trayHost = new Child('tray host', PYTHON, [path.join(__dirname, 'lib', 'desktop_bus.py'), 'serve', desktop.desktopLog], { env: desktop.env() });
  await waitFor('the tray host', () => trayHost.stdout.includes('ready'));
}

// Each request goes out again while the application runs: a loaded X server
// was seen to drop a client message.
async function untilEnded(act) {
  for (let attempt = 1; desktop.app.running && attempt <= 20; attempt++) {
    await act().catch(() => {});  // the window may be gone already
    await within(3000, 'the end', desktop.app.exited).catch(() => {});
  }
  return ended();
}

// A start of its own for each case, whatever became of the one before.
async function launch() {
  if (desktop.app?.running) {
    desktop.app.proc.kill('SIGKILL');
    await ended();
  }
  driver = await desktop.launchApp();
  await desktop.skipExtensionSetup();
  await downloadsReady(60000);
}

const roads = [
  ['closing the window without a tray', () => untilEnded(() => desktop.helper('x11_window.py', 'close', 'Mivo 2'))],
  ['Ctrl+Q', () => untilEnded(() => desktop.helper('x11_window.py', 'key', 'Mivo 2', 'Control_L+q'))],
  ['SIGTERM', () => { desktop.app.proc.kill('SIGTERM'); return ended(); }],
  ['the tray menu\'s Quit', async () => {
    await startTrayHost();
    await waitFor('the tray icon', () => desktop.desktopEvents().some((e) => e.kind === 'tray-registered'));
    const quit = JSON.parse(await desktop.helper('desktop_bus.py', 'menu')).find((label) => /quit/i.test(label));
    assert.ok(quit, 'a Quit item in the tray menu');
    return untilEnded(() => desktop.helper('desktop_bus.py', 'click', quit));
  }],
];

for (const [road, quit] of roads) {
  test(`after ${road}, mivo.db alone holds every task and the History`, async () => {
    await launch();
    await downloadTwo(road.replace(/\W+/g, '-'));
    assert.deepEqual(await quit(), { code: 0, signal: null });
    assertHoldsEverything(copyAlone(road.replace(/\W+/g, '-')));
    // Its log was emptied into it.
    const log = database() + '-wal';
    assert.ok(!fs.existsSync(log) || fs.statSync(log).size === 0, `${log} is empty`);
  });
}

test('a log whose header is damaged is kept beside the store and the banner says so, in every language', async () => {
  await launch();
  // A task stored since the last Quit lives only in the log when the process is killed.
  const late = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/slow/late/clip/index.m3u8` })).ok;
  await waitFor('the late download completed', async () => (await task(late))?.status === 'Completed', 60000);
  await waitFor('the late task in the log', () => readStore(database()).tasks[late] === 'Completed');
  desktop.app.proc.kill('SIGKILL');
  await ended();
  const log = database() + '-wal';
  const damaged = fs.readFileSync(log);
  assert.ok(damaged.length > 32, `${log} holds pages`);
  damaged[20] ^= 0xff;  // a salt, which the header's checksum covers
  fs.writeFileSync(log, damaged);

  await launch();
  const banner = '[data-banner="damaged-file"][data-kind="database_log_damaged"]';
  await waitFor('the banner of the damaged log', () => exists(banner), 60000);
  const kept = fs.readdirSync(desktop.dataDir).filter((name) => name.startsWith('mivo.db') && name.endsWith('-wal') && name !== 'mivo.db-wal');
  assert.equal(kept.length, 1, fs.readdirSync(desktop.dataDir).join(' '));
  assert.deepEqual(fs.readFileSync(path.join(desktop.dataDir, kept[0])), damaged, 'the log kept as it was');
  const shown = await text(`${banner} span`);
  assert.ok(shown.includes(path.join(desktop.dataDir, kept[0])), shown);
  assert.match(shown, /^The latest changes to the download list could not be read\./, shown);
  // What the last Quit closed into the store is all there.
  for (const { id, status } of made) assert.equal((await task(id))?.status, status, id);
  await shotInThemes('quit-store-log-damaged-en');
  for (const locale of ['de', 'ja']) {
    await useLocale(locale);
    await toDownloads();
    await waitFor(`the ${locale} banner`, async () => (await text(`${banner} span`)) !== shown);
    await shotInThemes(`quit-store-log-damaged-${locale}`);
  }
  await page('document.querySelector(arguments[0] + " button").click()', banner);
  await waitFor('the banner dismissed', async () => !(await exists(banner)));
});
