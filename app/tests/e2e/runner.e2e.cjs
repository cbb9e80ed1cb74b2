'use strict';
// The download runner and the event forwarder in the real window: HLS
// streams added through the command layer reach the page as "mivo-event"
// in order and end as files; the launcher badge counts the running
// downloads and is removed at 0; a download added while the window is
// hidden asks for attention. A fake desktop records the launcher calls.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Desktop, waitFor, sleep } = require('./lib/harness.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');

let desktop;
let driver;
let media;
let streams;

const page = (script, ...args) => driver.executeScript(script, ...args);
const launcher = (key) => desktop.desktopEvents().filter((e) => e.kind === 'launcher' && key in e);
const lastBadge = () => launcher('count').at(-1);
const add = async (url) => {
  const answer = await desktop.invoke('plugin:mivo|add_url_task', { url });
  assert.ok(answer.ok, JSON.stringify(answer));
  return answer.ok;
};
// The "mivo-event" payloads the page received for one task, in order.
const eventsOf = (id) => page('return (window.runnerEvents || []).filter((e) => e.task_id === arguments[0])', id);
const windowInfo = () => desktop.helper('x11_window.py', 'info', 'Mivo 2').then(JSON.parse);

async function hideWindow() {
  await desktop.helper('x11_window.py', 'close', 'Mivo 2');
  await waitFor('the window hidden', async () => !(await windowInfo()).mapped);
}

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-runner-'));
  makeHls(path.join(streams, 'held'), 4);
  makeHls(path.join(streams, 'quick'), 3);
  // Segments of "held" from the third on wait until released.
  media = await serveMedia(streams, { holdFrom: 2 });
  desktop = await Desktop.start('runner', { tray: true });
  driver = await desktop.launchApp();
  // The badge is read off the tray icon too, which a busy desktop registers a moment later.
  await waitFor('the tray icon', () => desktop.desktopEvents().some((e) => e.kind === 'tray-registered'), 30000);
  await waitFor('the core', async () => Array.isArray((await desktop.invoke('plugin:mivo|list_tasks')).ok), 30000);
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.runnerEvents = [];
    window.__MIVO__.listen('mivo-event', (e) => window.runnerEvents.push(e.payload)).then(() => done(), (e) => done(String(e)));`);
});

after(async () => {
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

test('a running download shows in the launcher badge, which is removed when it completes', async () => {
  const id = await add(`${media.base}/held/index.m3u8?session=abc`);
  await waitFor('the badge 1', () => lastBadge()?.count === 1 && lastBadge()['count-visible'], 30000);
  assert.equal(JSON.parse(await desktop.helper('desktop_bus.py', 'item', 'XAyatanaLabel')), '1');
  await sleep(300);
  await desktop.screenshot('runner-downloading');
  media.release();
  await waitFor('the download completed', async () => (await eventsOf(id)).some((e) => e.type === 'TaskCompleted'), 45000);
  await waitFor('the badge removed', () => lastBadge()?.['count-visible'] === false, 10000);
  assert.equal(JSON.parse(await desktop.helper('desktop_bus.py', 'item', 'XAyatanaLabel')), '');

  const types = (await eventsOf(id)).map((e) => e.type);
  assert.equal(types[0], 'TaskAdded');
  assert.equal(types[1], 'TaskStarted');
  assert.equal(types.at(-1), 'TaskCompleted');
  assert.ok(types.includes('Progress'), types.join(','));
  const task = (await desktop.invoke('plugin:mivo|get_task', { taskId: id })).ok;
  assert.equal(task.status, 'Completed');
  assert.ok(fs.statSync(task.file_path).size > 10000, task.file_path);
  await sleep(300);
  await desktop.screenshot('runner-completed');
});

test('a download added while the window is hidden asks for attention, once', async () => {
  const before = launcher('urgent').length;
  await hideWindow();
  const id = await add(`${media.base}/quick/index.m3u8`);
  await waitFor('the attention request', () => launcher('urgent').length === before + 1, 15000);
  assert.equal(launcher('urgent').at(-1).urgent, true);
  await waitFor('the hidden download completed', async () => (await eventsOf(id)).some((e) => e.type === 'TaskCompleted'), 45000);
  assert.equal(launcher('urgent').filter((e) => e.urgent).length, before + 1);
  // Two downloads of one stream without a name never share a file.
  const again = await add(`${media.base}/quick/index.m3u8`);
  await waitFor('the second completed', async () => (await eventsOf(again)).some((e) => e.type === 'TaskCompleted'), 45000);
  const first = (await desktop.invoke('plugin:mivo|get_task', { taskId: id })).ok.file_path;
  const second = (await desktop.invoke('plugin:mivo|get_task', { taskId: again })).ok.file_path;
  assert.notEqual(first, second);
  assert.ok(fs.existsSync(first) && fs.existsSync(second));
});
