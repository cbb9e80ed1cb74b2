'use strict';
// Pause, restart and remove keep their word, as a user sees them in the real
// window: a paused download stays paused across a restart of the
// application, a finished one is still listed after it, and Remove with
// "Also delete downloaded file(s)" leaves nothing in the download folder.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitFor, sleep } = require('./lib/harness.cjs');
const { closeServedWindow, downloadsScreen, openServedWindow, restartApp, shownBytes } = require('./lib/downloads.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');

let desktop;
let driver;
let media;
let streams;

const { card, click, waitStatus, downloadsReady } = downloadsScreen(() => driver);
const add = async (url, name) => (await desktop.invoke('plugin:mivo|add_url_task', { url, metaJson: JSON.stringify({ name }) })).ok;
const downloadDir = async () => (await desktop.invoke('plugin:mivo|get_settings')).ok.downloadDir;

// The application ends and starts again, as at the next launch.
async function restart() {
  driver = await restartApp(desktop, async (next) => {
    driver = next;
    await downloadsReady();
  });
}

before(async () => {
  ({ folder: streams, server: media, desktop, driver } = await openServedWindow('keep-word', (folder) => {
    makeHls(path.join(folder, 'slow', 'long'), 24);
    makeHls(path.join(folder, 'quick'), 3);
    return serveMedia(folder, { staggerMs: 400 });
  }));
  await downloadsReady();
  await desktop.skipExtensionSetup();
});

after(() => closeServedWindow({ desktop, server: media, folder: streams }));

test('a paused download stays paused and a finished one stays listed across a restart', async () => {
  const paused = await add(`${media.base}/slow/paused/long/index.m3u8`, 'paused clip');
  await waitFor('bytes on the way', async () => /B\/s · \d/.test((await card(paused))?.line ?? ''), 30000);
  await click(`[data-task="${paused}"] [data-action=pause]`);
  const pausedBytes = shownBytes((await waitStatus(paused, 'paused')).line);
  const finished = await add(`${media.base}/quick/index.m3u8`, 'finished clip');
  await waitStatus(finished, 'completed', 45000);

  await restart();
  await waitStatus(finished, 'completed');
  await waitStatus(paused, 'paused');
  // "Resume on Launch" is on, yet the paused one is not started again.
  assert.equal((await desktop.invoke('plugin:mivo|get_settings')).ok.resumeOnLaunch, true);
  await sleep(3000);
  const still = await card(paused);
  assert.equal(still.status, 'paused', JSON.stringify(still));
  // It still counts the segments it has: never fewer bytes than before.
  assert.ok(pausedBytes > 0 && shownBytes(still.line) >= pausedBytes, `"${still.line}", before the restart ${pausedBytes} B`);
  const view = (await desktop.invoke('plugin:mivo|get_task', { taskId: paused })).ok;
  assert.equal(view.status, 'Stopped');
  await desktop.screenshot('keep-word-after-restart');
});

test('Remove with "Also delete downloaded file(s)" leaves nothing of the download in the folder', async () => {
  const dir = await downloadDir();
  const before = new Set(fs.readdirSync(dir));
  const id = await add(`${media.base}/slow/removed/long/index.m3u8`, 'removed clip');
  await waitFor('bytes on the way', async () => /B\/s · \d/.test((await card(id))?.line ?? ''), 30000);
  await waitFor('its work folder', () => fs.readdirSync(dir).some((f) => !before.has(f)));
  await click(`[data-task="${id}"] [data-action=remove]`);
  await click('[data-dialog="remove"] [data-field="delete-files"]');
  await click('[data-dialog="remove"] [data-action="confirm-remove"]');
  await waitFor('the card gone', async () => !(await card(id)));
  let left;
  await waitFor('the download folder as it was', () => {
    left = fs.readdirSync(dir).filter((f) => !before.has(f));
    return left.length === 0;
  }, 20000).catch((error) => {
    throw new Error(`${error.message}; left: ${JSON.stringify(left)}`);
  });
});
