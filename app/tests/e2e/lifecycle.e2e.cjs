'use strict';
// The window's life beside the tray: closing hides, a second launch and the
// tray bring it back, tray events reach the page, Quit ends the process; and
// the desktop calls (badge, attention, notifications, file manager). A fake
// tray host, notification server and file manager run on the private bus.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, waitFor, within } = require('./lib/harness.cjs');

const ICON = path.join(__dirname, '..', '..', 'icons', '32x32.png');

let desktop;
let driver;

before(async () => {
  desktop = await Desktop.start('lifecycle', { tray: true });
  driver = await desktop.launchApp();
  await waitFor('the tray icon', () => desktop.desktopEvents().some((e) => e.kind === 'tray-registered'));
});

after(async () => {
  await desktop?.stop();
});

const windowInfo = () => desktop.helper('x11_window.py', 'info', 'Mivo 2').then(JSON.parse);
const tray = (...args) => desktop.helper('desktop_bus.py', ...args);
const visible = async () => (await desktop.invoke('plugin:test|window_visible', { label: 'main' })).ok;

// Asks the window to close, as its close button would.
async function closeWindow() {
  await desktop.helper('x11_window.py', 'close', 'Mivo 2');
  await waitMapped(false);
}

async function waitMapped(mapped, ms = 10000) {
  let info;
  await waitFor(`the window ${mapped ? 'shown' : 'hidden'}`, async () => {
    info = await windowInfo();
    return info.mapped === mapped;
  }, ms).catch((error) => {
    throw new Error(`${error.message}; window: ${JSON.stringify(info)}`);
  });
  assert.equal(await visible(), mapped);
}

test('the tray icon "Mivo 2" carries its picture and the four menu items', async () => {
  assert.deepEqual(JSON.parse(await tray('menu')), ['Show Mivo 2', 'Pause All', 'Resume All', 'Quit']);
  assert.equal(JSON.parse(await tray('item', 'Title')), 'Mivo 2');
  const iconName = JSON.parse(await tray('item', 'IconName'));
  const iconFolder = JSON.parse(await tray('item', 'IconThemePath'));
  assert.equal(iconName, 'main-tray');
  assert.deepEqual(fs.readFileSync(path.join(iconFolder, `${iconName}.png`)), fs.readFileSync(ICON));
});

test('"Pause All" and "Resume All" reach the page\'s listeners with the payload null', async () => {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.trayEvents = [];
    Promise.all(['tray://pause_all', 'tray://resume_all'].map((name) =>
      window.__MIVO__.listen(name, (e) => window.trayEvents.push({ event: e.event, payload: e.payload }))))
      .then(() => done(), (e) => done(String(e)));`);
  await tray('click', 'Pause All');
  await tray('click', 'Resume All');
  const events = await waitFor('the tray events', async () => {
    const seen = await driver.executeScript('return window.trayEvents');
    return seen.length >= 2 && seen;
  });
  assert.deepEqual(events, [
    { event: 'tray://pause_all', payload: null },
    { event: 'tray://resume_all', payload: null },
  ]);
});

test('closing hides the window; a second launch brings it back and ends itself', async () => {
  await closeWindow();
  assert.equal(desktop.app.running, true);
  // Commands and events still work while the window is hidden.
  assert.deepEqual(await desktop.invoke('plugin:test|echo', {}), { ok: { args: {}, window: 'main' } });

  const second = await desktop.launchAgain();
  assert.deepEqual(second, { code: 0, signal: null });
  await waitMapped(true);
  assert.equal(desktop.app.running, true);
});

const launcher = (key) => desktop.desktopEvents().filter((e) => e.kind === 'launcher' && key in e);

test('attention is asked for in the launcher while the window is hidden, until it is brought back', async () => {
  await closeWindow();
  await desktop.invoke('plugin:test|request_attention', {});
  await waitFor('the attention request', () => launcher('urgent').length === 1);
  assert.deepEqual(launcher('urgent')[0], { kind: 'launcher', app: 'application://app.corvalent.mivo.desktop', urgent: true });
  await tray('click', 'Show Mivo 2');
  await waitMapped(true);
  await waitFor('the attention request ended', () => launcher('urgent').length === 2);
  assert.equal(launcher('urgent')[1].urgent, false);
  assert.equal((await windowInfo()).urgent, false);
});

test('the badge goes to the launcher entry and the tray label', async () => {
  await desktop.invoke('plugin:test|set_badge', { text: '3' });
  await waitFor('the badge', () => launcher('count').length === 1);
  assert.deepEqual(launcher('count')[0], {
    kind: 'launcher', app: 'application://app.corvalent.mivo.desktop', count: 3, 'count-visible': true,
  });
  assert.equal(JSON.parse(await tray('item', 'XAyatanaLabel')), '3');
  await desktop.invoke('plugin:test|set_badge', { text: '' });
  await waitFor('the badge removed', () => launcher('count').length === 2);
  assert.equal(launcher('count')[1]['count-visible'], false);
  assert.equal(JSON.parse(await tray('item', 'XAyatanaLabel')), '');
});

test('notifications reach the notification server with their title, body and the application\'s icon', async () => {
  const answer = await desktop.invoke('plugin:notification|notify', { options: { title: 'Download Complete', body: 'video.mp4' } });
  assert.deepEqual(answer, { ok: null });
  assert.deepEqual(await desktop.invoke('plugin:notification|is_permission_granted', {}), { ok: true });
  const notes = desktop.desktopEvents().filter((e) => e.kind === 'notify');
  assert.deepEqual(notes.map((n) => [n.app, n.summary, n.body, n.desktop_entry]),
    [['Mivo', 'Download Complete', 'video.mp4', 'app.corvalent.mivo']]);
  // The icon is the program's own picture, by a path the server can read.
  const icon = notes[0].icon;
  assert.ok(path.isAbsolute(icon), icon);
  assert.deepEqual(fs.readFileSync(icon), fs.readFileSync(path.join(__dirname, '..', '..', 'icons', '128x128@2x.png')));
});

test('reveal shows an existing file selected in the file manager', async () => {
  const file = path.join(desktop.dataDir, 'done', 'video one.mp4');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
  await desktop.invoke('plugin:test|reveal_path', { path: path.join(desktop.dataDir, 'missing.mp4') });
  await desktop.invoke('plugin:test|reveal_path', { path: file });
  await waitFor('the file manager call', () => desktop.desktopEvents().some((e) => e.kind === 'show-items'));
  const calls = desktop.desktopEvents().filter((e) => e.kind === 'show-items');
  assert.deepEqual(calls.map((c) => c.uris), [['file://' + encodeURI(file)]]);
});

test('"Quit" ends the process with code 0', async () => {
  await tray('click', 'Quit');
  assert.deepEqual(await within(10000, 'the application to end', desktop.app.exited), { code: 0, signal: null });
});
