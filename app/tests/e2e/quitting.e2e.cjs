'use strict';
// Quitting on a Linux desktop: Ctrl+Q quits and Ctrl+W closes the window;
// closing hides the window while a tray host could bring it back and quits
// where there is none, following the host as it comes and goes. A quit
// leaves a running download interrupted, and the next start resumes it.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Child, Desktop, waitFor, within } = require('./lib/harness.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');

const PYTHON = '/usr/bin/python3';

let desktop;
let media;
let streams;
let trayHost;

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-quit-'));
  makeHls(path.join(streams, 'slow', 'long'), 8);
  media = await serveMedia(streams);
  desktop = await Desktop.start('quitting');
});

after(async () => {
  await trayHost?.stop();
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

const windowInfo = () => desktop.helper('x11_window.py', 'info', 'Mivo 2').then(JSON.parse);
const key = (chord) => desktop.helper('x11_window.py', 'key', 'Mivo 2', chord);
const close = () => desktop.helper('x11_window.py', 'close', 'Mivo 2');
const ended = () => within(10000, 'the application to end', desktop.app.exited);

// The fake tray host (with the other desktop services) on the session bus.
async function startTrayHost(options = []) {
  trayHost = new Child('tray host', PYTHON, [path.join(__dirname, 'lib', 'desktop_bus.py'), 'serve', desktop.desktopLog, ...options], { env: desktop.env() });
  await waitFor('the tray host', () => trayHost.stdout.includes('ready'));
}

async function untilHidden(act) {
  await act();
  await waitFor('the window hidden', async () => (await windowInfo()).mapped === false);
}

const task = async (id) => (await desktop.invoke('plugin:mivo|get_task', { taskId: id })).ok;

test('without a tray host, closing the window ends the application', async () => {
  await desktop.launchApp();
  await close();
  assert.deepEqual(await ended(), { code: 0, signal: null });
});

test('once a tray host appears, closing and Ctrl+W hide the window; without it again, closing quits', async () => {
  await desktop.launchApp();
  await startTrayHost();
  await waitFor('the tray icon', () => desktop.desktopEvents().some((e) => e.kind === 'tray-registered'));
  await untilHidden(close);
  assert.equal(desktop.app.running, true);
  await desktop.launchAgain();
  await waitFor('the window shown', async () => (await windowInfo()).mapped === true);
  await untilHidden(() => key('Control_L+w'));
  assert.equal(desktop.app.running, true);
  await desktop.launchAgain();
  await waitFor('the window shown', async () => (await windowInfo()).mapped === true);

  await trayHost.stop();
  trayHost = undefined;
  // The host's name leaves the bus with its process; the next close quits.
  for (let attempt = 1; desktop.app.running && attempt <= 50; attempt++) {
    await close().catch(() => {});  // the window may be gone already
    await within(400, 'the end', desktop.app.exited).catch(() => {});
  }
  assert.deepEqual(await ended(), { code: 0, signal: null });
});

// The icon's registration can be lost on its way (by the indicator library
// itself, when the host's name reaches it before its bus connection does);
// an icon that never appears would leave a closed window with no way back.
test('a registration the tray host never answers is made again: the icon appears and closing hides the window', async () => {
  const seen = desktop.desktopEvents().length;
  const since = (kind) => desktop.desktopEvents().slice(seen).some((e) => e.kind === kind);
  await desktop.launchApp();
  await startTrayHost(['--lose-first-registration']);
  await waitFor('the lost registration', () => since('tray-registration-lost'));
  await waitFor('the tray icon', () => since('tray-registered'));
  await untilHidden(close);
  assert.equal(desktop.app.running, true);
  await desktop.launchAgain();
  await waitFor('the window shown', async () => (await windowInfo()).mapped === true);
  await key('Control_L+q');
  assert.deepEqual(await ended(), { code: 0, signal: null });
  await trayHost.stop();
  trayHost = undefined;
});

test('Ctrl+Q quits during a download, which the next start resumes where it stopped', async () => {
  await desktop.launchApp();
  await waitFor('the core', async () => (await desktop.invoke('plugin:mivo|list_tasks')).ok);
  // The first three segments arrive; the rest wait until released.
  const id = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/slow/hold3/long/index.m3u8` })).ok;
  const segments = () => media.requests.filter((r) => /\/seg\d+\.ts$/.test(r));
  // Three of eight segments kept: progress 3/8 of the 0.9 that segments cover.
  await waitFor('three segments kept', async () => {
    const now = await task(id);
    return now?.status === 'Running' && now.progress >= 0.3;
  }, 30000);
  await key('Control_L+q');
  assert.deepEqual(await ended(), { code: 0, signal: null });

  media.release('hold3');
  await desktop.launchApp();
  const done = await waitFor('the resumed download to complete', async () => {
    const now = await task(id);
    return now?.status === 'Completed' && now;
  }, 60000);
  assert.ok(fs.statSync(done.file_path ?? done.filePath).size > 10000, JSON.stringify(done));
  // The segments kept before the quit were not fetched again.
  const fetched = segments().map((r) => r.split('/').pop());
  assert.equal(new Set(fetched).size, 8, fetched.join(' '));
  for (const kept of ['seg000.ts', 'seg001.ts', 'seg002.ts']) assert.equal(fetched.filter((f) => f === kept).length, 1, fetched.join(' '));
});
