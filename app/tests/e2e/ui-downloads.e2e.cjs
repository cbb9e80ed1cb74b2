'use strict';
// The Downloads screen in the real window, used as a new user would: a local
// HLS stream added through the dialog and followed to its file, the card's
// actions (pause, resume, remove, reveal, tag, error details), the live
// preview, Clear Tasks, and screenshots of every status in light, dark and
// another language.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By, Key } = require('selenium-webdriver');
const { Desktop, waitFor, sleep } = require('./lib/harness.cjs');
const { closeServedWindow, downloadsScreen, openServedWindow } = require('./lib/downloads.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');

let desktop;
let driver;
let media;
let streams;

const { page, cards, card, click, waitStatus } = downloadsScreen(() => driver);
const settings = async () => (await desktop.invoke('plugin:mivo|get_settings')).ok;
const add = async (url) => (await desktop.invoke('plugin:mivo|add_url_task', { url })).ok;

async function reload() {
  await desktop.reloadPage();
  await waitFor('the Downloads screen with the core ready', () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'));
}

async function shot(name) {
  // The first-start extension offer may come up over the screen at any moment; it is not what is looked at here.
  await page('document.querySelector(\'[data-dialog="extension-setup"] [data-ext="skip"]\')?.click()');
  await sleep(300);
  return desktop.screenshot(name);
}

before(async () => {
  ({ folder: streams, server: media, desktop, driver } = await openServedWindow('ui-downloads', (folder) => {
    makeHls(path.join(folder, 'slow', 'long'), 24);
    makeHls(path.join(folder, 'quick'), 3);
    return serveMedia(folder, { staggerMs: 300 });
  }));
  await reload();
  await desktop.skipExtensionSetup();
});

after(() => closeServedWindow({ desktop, server: media, folder: streams }));

test('a stream added through the dialog goes waiting, downloading and completed, into the download folder', async () => {
  await waitFor('the empty state', () => page('return !!document.querySelector("[data-state=empty]")'));
  await click('[data-action="add"]');
  const input = await driver.findElement(By.css('[data-field="url"]'));
  await input.sendKeys(`${media.base}/slow/dialog/long/index.m3u8`);
  await shot('ui-add-dialog');
  // Every state a card shows is recorded in the page as it is drawn: a busy machine's polling would miss the short ones.
  await page(`window.__lines = new Set();
    const note = () => document.querySelectorAll('[data-task]').forEach((c) =>
      window.__lines.add(c.dataset.status + ': ' + c.querySelector('[data-state]').textContent.replace(/\\s+/g, ' ').trim().replace(/[\\d.]+ (B|KB|MB)(\\/s)?/g, 'N')));
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
  await input.sendKeys(Key.ENTER);
  await waitFor('the dialog to close', () => page('return !document.querySelector("[data-dialog=add-task]")'));
  const lines = new Set();
  const first = await waitFor('the new card', async () => (await cards())[0]);
  const done = await waitFor('the card to complete', async () => {
    const now = await card(first.id);
    if (now) lines.add(`${now.status}: ${now.line.replace(/[\d.]+ (B|KB|MB)(\/s)?/g, 'N')}`);
    return now?.status === 'completed' && now;
  }, 45000);
  const seen = [...lines, ...(await page('return [...window.__lines]'))];
  assert.ok(seen.some((l) => /^(pending: Waiting to start|running: Analyzing\.\.\.)$/.test(l)), seen.join(' | '));
  assert.ok(seen.some((l) => /^running: N · N( \/ N)?$/.test(l)), seen.join(' | '));
  assert.match(done.line, /^\d+\.\d\d (KB|MB) · Completed$/);
  // Reveal and the colour tag show on a finished file, once the card has learnt the file's path
  // (it asks for it when the completion arrives).
  await waitFor('the reveal button', () => page(`return !!document.querySelector('[data-task="${first.id}"] [data-action=reveal]')`));
  const dir = (await settings()).downloadDir;
  const files = fs.readdirSync(dir).filter((f) => !f.startsWith('.'));
  assert.equal(files.length, 1, JSON.stringify(files));
  assert.ok(fs.statSync(path.join(dir, files[0])).size > 10000);
  await click(`[data-task="${first.id}"] [data-action=reveal]`);
  await waitFor('the file manager asked to show the file', () =>
    desktop.desktopEvents().some((e) => e.kind === 'show-items' && e.uris.some((u) => u.endsWith(encodeURIComponent(files[0]).replace(/%2F/g, '/')) || decodeURIComponent(u).endsWith(files[0]))));
  await click(`[data-task="${first.id}"] [data-action=tag]`);
  await click(`[data-task="${first.id}"] [data-swatch="2"]`);
  await waitFor('the green tag', () => page(`return document.querySelector('[data-task="${first.id}"] [data-action=tag]').dataset.tag === '2'`));
});

test('pause, resume and remove from the card', async () => {
  const id = await add(`${media.base}/slow/pause/long/index.m3u8`);
  await waitFor('bytes on the way', async () => /B\/s · \d/.test((await card(id))?.line ?? ''), 30000);
  await click(`[data-task="${id}"] [data-action=pause]`);
  const paused = await waitStatus(id, 'paused');
  assert.doesNotMatch(paused.line, /\/s/);
  assert.match(paused.line, /^Paused · /);
  // Loaded anew from the back end, the task is titled after its stream (the folder above the generic
  // "index.m3u8"), not "Download", and still says it is paused.
  await reload();
  const reloaded = await waitStatus(id, 'paused');
  assert.equal(reloaded.title, 'long');
  assert.match(reloaded.line, /^Paused · /);
  await click(`[data-task="${id}"] [data-action=resume]`);
  await waitStatus(id, 'running');
  await click(`[data-task="${id}"] [data-action=remove]`);
  await click('[data-dialog="remove"] [data-field="delete-files"]');
  await click('[data-dialog="remove"] [data-action="confirm-remove"]');
  await waitFor('the card gone', async () => !(await card(id)));
  const tasks = (await desktop.invoke('plugin:mivo|list_tasks')).ok;
  assert.equal(tasks.some((t) => t.task_id === id), false);
});

// What the page saw of the preview: the video element's state and every request it made to the
// preview server, so a failure says whether the page asked, and what came back.
const previewState = () => page(`const v = document.querySelector('[data-dialog=preview] video');
  return { src: v?.src, currentTime: v?.currentTime, readyState: v?.readyState, paused: v?.paused, error: v?.error?.code,
    buffered: v && v.buffered.length ? v.buffered.end(v.buffered.length - 1) : 0,
    ready: document.querySelector('[data-ready]')?.textContent.trim(),
    requests: performance.getEntriesByType('resource').filter((e) => e.name.includes('token=')).slice(-8)
      .map((e) => new URL(e.name).pathname + ' ' + (e.responseStatus ?? '') + ' ' + Math.round(e.duration) + 'ms') }`);

test('the live preview plays the running download, pulls a seek past the ready part back, and follows its progress', async () => {
  // Eight of the 24 segments come at once, the rest only when released: the download runs while the player plays.
  const tag = 'preview-hold8';
  const id = await add(`${media.base}/slow/${tag}/long/index.m3u8`);
  await waitFor('the preview button', () => page(`return !!document.querySelector('[data-task="${id}"] [data-action=preview]')`), 30000);
  await click(`[data-task="${id}"] [data-action=preview]`);
  let last;
  const watch = (what, check, ms) => waitFor(what, async () => check((last = await previewState())), ms)
    .catch((error) => { throw new Error(`${error.message}; preview: ${JSON.stringify(last)}`); });
  // The web view plays the preview server's playlist itself, and frames play.
  await watch('the playlist attached to the player', (s) => /^http:\/\/127\.0\.0\.1:\d+\/playlist\.m3u8/.test(s.src ?? ''), 30000);
  await watch('the ready share from /progress', (s) => /^\d+% downloaded$/.test(s.ready ?? ''), 20000);
  const playing = await watch('a frame played', (s) => s.currentTime > 0.5 && s.readyState >= 2, 40000);
  assert.equal(playing.error, undefined);
  await shot('ui-preview-player');
  // A seek past what is on disk is pulled back before the ready end.
  const readyEnd = Number((await watch('eight seconds ready', (s) => s.ready === '33% downloaded', 20000)) && 8);
  await page('document.querySelector("[data-dialog=preview] video").currentTime = 20');
  await watch('the seek pulled back', (s) => s.currentTime <= readyEnd && s.currentTime > 0, 10000);
  media.release(tag);
  await waitStatus(id, 'completed', 60000);
  await page('document.querySelector("[data-dialog=preview] [data-action=close]").click()');
  await waitFor('the player closed', () => page('return !document.querySelector("[data-dialog=preview]")'));
});

test('a failed download says its cause; without a reporting address Report Issue is not offered', async () => {
  // A page the server does not have: yt-dlp says so with the status, which is its failure's kind.
  const id = await add(`${media.base}/nowhere/page.html`);
  const failed = await waitStatus(id, 'failed', 90000);
  const cause = 'The server answered 404: there is nothing at this address.';
  assert.equal(await page('return document.querySelector(`[data-task="${arguments[0]}"] [data-error-cause]`).textContent', id), cause, failed.line);
  await click(`[data-task="${id}"] [data-action=error-details]`);
  assert.equal(await page('return document.querySelector("[data-dialog=error] [data-error-cause]").textContent'), cause);
  // The full text is one click away, once.
  const message = await page('return document.querySelector("[data-dialog=error] [data-error-message]").textContent');
  assert.match(message, /404/);
  assert.equal(await page('return document.querySelectorAll("[data-dialog=error] [data-error-message]").length'), 1);
  assert.equal(await page('return document.querySelector("[data-dialog=error] [data-notice=not-configured]").textContent'), 'Sending is not set up in this build.');
  assert.equal(await page('return document.querySelector("[data-dialog=error] [data-action=report]").disabled'), true);
  await shot('ui-error-details');
  await page('document.querySelector("[data-dialog=error] [data-action=close]").click()');
  await waitFor('the window closed', () => page('return !document.querySelector("[data-dialog=error]")'));
});

test('every status on screen, in light, dark and French', async () => {
  const running = [];
  for (let i = 0; i < 4; i++) running.push(await add(`${media.base}/slow/s${i}/long/index.m3u8`));
  // Three run at once (the concurrency limit); a fourth may show as waiting.
  await waitFor('three running', async () => (await cards()).filter((c) => c.status === 'running').length >= 3, 30000);
  const toPause = (await cards()).find((c) => c.status === 'running');
  await click(`[data-task="${toPause.id}"] [data-action=pause]`);
  await waitStatus(toPause.id, 'paused');
  await waitFor('bytes on a running card', async () => (await cards()).some((c) => c.status === 'running' && /B\/s · \d/.test(c.line)));
  const statuses = new Set((await cards()).map((c) => c.status));
  for (const status of ['running', 'paused', 'failed', 'completed']) assert.ok(statuses.has(status), [...statuses].join());
  assert.match(await page('return document.querySelector("[data-footer]").textContent'), /\d+ Active.*\d+ Queued.*Total Speed: /s);
  await page('document.documentElement.classList.remove("dark")');
  await shot('ui-downloads-light');
  await page('document.documentElement.classList.add("dark")');
  await shot('ui-downloads-dark');
  const record = await settings();
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'fr' }) });
  await reload();
  await waitFor('French texts', () => page('return document.querySelector("[data-action=add]").textContent.includes("Télécharger")'));
  await shot('ui-downloads-fr');
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'en' }) });
  await reload();
});

test('Clear Tasks takes completed tasks, then the incomplete ones with their files, never running ones', async () => {
  // A download whose segments the server holds back stays running throughout.
  const held = await add(`${media.base}/slow/held/long/index.m3u8`);
  await waitStatus(held, 'running');
  await click('[data-action="clear"]');
  // The counts and the window's text read at one moment: downloads may finish meanwhile.
  const { text, tasks } = await page(`return { text: document.querySelector('[data-dialog=clear]').textContent,
    tasks: [...document.querySelectorAll('[data-task]')].map((c) => ({ id: c.dataset.task, status: c.dataset.status })) }`);
  const ids = (...states) => tasks.filter((t) => states.includes(t.status)).map((t) => t.id);
  assert.match(text, new RegExp(`This will remove ${ids('completed').length} completed tasks`));
  assert.match(text, new RegExp(`Also remove ${ids('failed', 'paused').length} incomplete tasks`));
  // Only the cards counted above are checked: another download may complete meanwhile.
  const gone = async (wanted) => {
    const present = new Set((await cards()).map((c) => c.id));
    return wanted.every((id) => !present.has(id));
  };
  await click('[data-dialog="clear"] [data-action="confirm-clear"]');
  await waitFor('completed cards gone', () => gone(ids('completed')));
  const incomplete = (await cards()).filter((c) => c.status === 'failed' || c.status === 'paused').map((c) => c.id);
  await click('[data-action="clear"]');
  await click('[data-dialog="clear"] [data-field="incomplete"]');
  await click('[data-dialog="clear"] [data-action="confirm-clear"]');
  await waitFor('failed and paused cards gone', () => gone(incomplete));
  const after = await cards();
  assert.ok(after.every((c) => c.status === 'running' || c.status === 'pending' || c.status === 'completed'), JSON.stringify(after));
  assert.ok(after.some((c) => c.id === held && c.status === 'running'), JSON.stringify(after));
  await desktop.invoke('plugin:mivo|pause_all');
});
