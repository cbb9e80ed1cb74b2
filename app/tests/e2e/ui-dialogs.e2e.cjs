'use strict';
// The Downloads screen's dialogs in the real window with the real back end:
// the add-task dialog resolving a page through Debian's yt-dlp, with its
// format and subtitle selectors, and the yt-dlp pipeline's prompt for a file
// that exists. Every file is checked with ffprobe. The browser bridge's
// prompts are in ui-consent.e2e.cjs.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const { By } = require('selenium-webdriver');
const { Desktop, waitFor, sleep } = require('./lib/harness.cjs');
const { makeHls, makeDash, serveMedia } = require('./ui-media.cjs');

const EXTENSION_ORIGIN = 'chrome-extension://fdfjfcijdmncdmhmdgianidhbejfaipo';
const DEBIAN_YTDLP = '/usr/lib/python3/dist-packages/yt_dlp';

let desktop;
let driver;
let media;
let streams;
let bridge;

const page = (script, ...args) => driver.executeScript(script, ...args);
const click = (selector) => page(`const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[0]); el.click();`, selector);
const exists = (selector) => page('return !!document.querySelector(arguments[0])', selector);
const settings = async () => (await desktop.invoke('plugin:mivo|get_settings')).ok;
const task = async (id) => (await desktop.invoke('plugin:mivo|get_task', { taskId: id })).ok;
const cardStatus = (id) => page(`return document.querySelector('[data-task="${id}"]')?.dataset.status`);

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// The text of the file's first subtitle stream.
function subtitleText(file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:s:0', '-f', 'webvtt', '-'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// Both themes of the window at one moment, kept as artifacts.
async function shots(name) {
  // The first-start extension offer may come up over the screen at any moment; it is not what is looked at here.
  await dismissExtensionSetup();
  await page('document.documentElement.classList.remove("dark")');
  await sleep(300);
  await desktop.screenshot(`${name}-light`);
  await page('document.documentElement.classList.add("dark")');
  await sleep(300);
  await desktop.screenshot(`${name}-dark`);
  await page('document.documentElement.classList.remove("dark")');
}

// The commands the page sends, read off the shell bridge's requests to the ipc scheme.
async function recordCalls() {
  await page(`window.__calls = [];
    const send = window.fetch.bind(window);
    window.fetch = (resource, init) => {
      const address = String(resource?.url ?? resource);
      if (address.startsWith('ipc://localhost/'))
        window.__calls.push({ command: decodeURIComponent(address.slice(16)), args: JSON.parse(init?.body || '{}') });
      return send(resource, init);
    };`);
}
const calls = (command) => page('return window.__calls.filter((c) => c.command === arguments[0])', command);

// A WebSocket client speaking as the browser extension does.
async function extensionClient() {
  const port = (await desktop.invoke('plugin:mivo|ws_server_port')).ok;
  assert.ok(Number.isInteger(port), `no bridge port: ${port}`);
  const socket = new WebSocket(`ws://127.0.0.1:${port}`, { origin: EXTENSION_ORIGIN });
  const messages = [];
  socket.on('message', (data) => { try { messages.push(JSON.parse(String(data))); } catch { /* not ours */ } });
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  return {
    messages,
    send: (message) => socket.send(JSON.stringify(message)),
    wait: (what, match, ms = 30000) => waitFor(what, () => messages.find(match), ms),
    close: () => new Promise((resolve) => { socket.once('close', resolve); socket.close(); setTimeout(resolve, 2000); }),
  };
}

function browserRequest(id, url, tab) {
  return { type: 'request', id, data: { request: { url, requestHeaders: [] }, tab } };
}

async function dismissExtensionSetup() {
  if (await exists('[data-dialog="extension-setup"] [data-ext="skip"]')) await click('[data-dialog="extension-setup"] [data-ext="skip"]');
}

async function waitTask(id, status, ms = 60000) {
  return waitFor(`task ${id} ${status}`, async () => (await cardStatus(id)) === status, ms);
}

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-ui-dialogs-'));
  makeHls(path.join(streams, 'hls'), 3);
  makeDash(path.join(streams, 'dash'));
  media = await serveMedia(streams);
  desktop = await Desktop.start('ui-dialogs', { tray: true });
  // The managed Python runtime gets Debian's yt-dlp, as an installed one would be.
  const site = path.join(desktop.dataDir, 'python', 'lib', 'python3.11', 'site-packages');
  fs.mkdirSync(site, { recursive: true });
  fs.cpSync(DEBIAN_YTDLP, path.join(site, 'yt_dlp'), { recursive: true });
  driver = await desktop.launchApp();
  await waitFor('the Downloads screen with the core ready', () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'), 30000);
  // The first start's extension offer would otherwise come up over the dialogs at any moment.
  await desktop.skipExtensionSetup();
  await waitFor('the browser bridge', async () => Number.isInteger((await desktop.invoke('plugin:mivo|ws_server_port')).ok), 30000);
  // Each start of the page ends its start-up with the yt-dlp step; the one cut short by the reload does not count.
  const ytdlpSteps = () => ((desktop.app.stdout + desktop.app.stderr).match(/\[mivo\] (yt-dlp:|yt-dlp update failed:)/g) ?? []).length;
  await waitFor('the start-up\'s yt-dlp step', () => ytdlpSteps() >= 1, 60000);
  const record = await settings();
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, defaultSubtitleLangs: ['en'] }) });
  const steps = ytdlpSteps();
  await page('location.reload()');
  await sleep(100);
  await desktop.waitForPage();
  await waitFor('the Downloads screen again', () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'), 30000);
  await waitFor('the reloaded page\'s yt-dlp step', () => ytdlpSteps() > steps, 60000);
  await dismissExtensionSetup();
  await recordCalls();
  bridge = await extensionClient();
});

after(async () => {
  await bridge?.close();
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

test('a page resolved by yt-dlp in the add-task dialog: the chosen video size and subtitle reach the file', async () => {
  const url = `${media.base}/dash/manifest.mpd`;
  await click('[data-action="add"]');
  await (await driver.findElement(By.css('[data-dialog="add-task"] [data-field="url"]'))).sendKeys(url);
  await click('[data-dialog="add-task"] [data-toggle="advanced"]');
  // The selector lists the page's formats with yt-dlp's own choice selected.
  await waitFor('the resolved formats', () => exists('[data-dialog="add-task"] [data-list="video"] [data-format-id]'), 60000)
    .catch(async (error) => { throw new Error(`${error.message}; dialog: ${await page('return document.querySelector("[data-dialog=add-task]")?.textContent')}`); });
  const listed = await page(`const rows = (list) => [...document.querySelectorAll('[data-dialog="add-task"] [data-list="' + list + '"] [data-format-id]')]
      .map((r) => ({ id: r.dataset.formatId, selected: r.getAttribute('aria-selected') === 'true', text: r.textContent.replace(/\\s+/g, ' ').trim() }));
    return { video: rows('video'), audio: rows('audio') };`);
  assert.deepEqual(listed.video.map((r) => r.id).sort(), ['0', '1'], JSON.stringify(listed));
  assert.deepEqual(listed.audio.map((r) => r.id), ['2'], JSON.stringify(listed));
  assert.deepEqual(listed.video.filter((r) => r.selected).map((r) => r.id), ['0'], JSON.stringify(listed));
  assert.ok(listed.audio[0].selected);
  assert.match(listed.video.find((r) => r.id === '1').text, /160x120.*avc1.*macOS.*mp4/);
  assert.match(listed.audio[0].text, /mp4a.*macOS.*64 kbps.*m4a/);
  // The subtitles: the default language is ticked; the user takes French instead.
  await click('[data-dialog="add-task"] [data-toggle="subtitles"]');
  await waitFor('the subtitle list', () => exists('[data-dialog="add-task"] [data-list="manual"] [data-lang="fr"]'));
  assert.deepEqual(await page(`return [...document.querySelectorAll('[data-dialog="add-task"] [data-lang]')].filter((c) => c.checked).map((c) => c.dataset.lang)`), ['en']);
  await click('[data-dialog="add-task"] [data-format-id="1"]');
  await click('[data-dialog="add-task"] [data-lang="en"]');
  await click('[data-dialog="add-task"] [data-lang="fr"]');
  await shots('ui-add-dialog-formats');
  await click('[data-dialog="add-task"] [data-action="submit"]');
  await waitFor('the dialog to close', async () => !(await exists('[data-dialog="add-task"]')));
  const [added] = (await calls('plugin:mivo|add_url_task')).slice(-1);
  assert.equal(added.args.url, url);
  assert.equal(added.args.metaJson, JSON.stringify({ video_format_id: '1', audio_format_id: '2', subtitle_langs: ['fr'] }));
  const id = await waitFor('the new card', () => page('return document.querySelector("[data-task]")?.dataset.task'));
  await waitTask(id, 'completed', 90000);
  const file = (await task(id)).file_path;
  const probed = probe(file);
  const video = probed.streams.filter((s) => s.codec_type === 'video');
  assert.deepEqual(video.map((s) => [s.width, s.height]), [[160, 120]]);
  assert.ok(probed.streams.some((s) => s.codec_type === 'audio' && s.codec_name === 'aac'));
  assert.equal(probed.streams.filter((s) => s.codec_type === 'subtitle').length, 1, JSON.stringify(probed.streams));
  assert.match(subtitleText(file), /Bonjour/);
});

test('a file that exists asks first: Skip keeps it, Overwrite writes it anew', async () => {
  // A song downloaded, taken off the list with its file kept, then downloaded again.
  const url = `${media.base}/dash/manifest.mpd`;
  const meta = JSON.stringify({ audio_only: true, audio_format_id: '2' });
  const offTheList = async (id) => {
    await click(`[data-task="${id}"] [data-action=remove]`);
    assert.equal(await page('return document.querySelector(\'[data-dialog="remove"] [data-field="delete-files"]\')?.checked'), false);
    await click('[data-dialog="remove"] [data-action="confirm-remove"]');
    await waitFor('the card gone', async () => !(await cardStatus(id)));
  };
  const first = (await desktop.invoke('plugin:mivo|add_url_task', { url, metaJson: meta })).ok;
  await waitTask(first, 'completed', 90000);
  const file = (await task(first)).file_path;
  assert.deepEqual(probe(file).streams.map((s) => s.codec_type), ['audio']);
  const size = fs.statSync(file).size;
  fs.utimesSync(file, new Date(2000, 0, 1), new Date(2000, 0, 1));
  await offTheList(first);
  const ask = async () => {
    const id = (await desktop.invoke('plugin:mivo|add_url_task', { url, metaJson: meta })).ok;
    await waitFor('the file-exists prompt', () => exists('[data-dialog="consent"][data-request="file_exists"]'), 90000);
    return id;
  };
  const skipped = await ask();
  const box = await page('return document.querySelector(\'[data-dialog="consent"] [data-box="file"]\').textContent.replace(/\\s+/g, " ").trim()');
  assert.ok(box.includes(path.basename(file)), box);
  assert.ok(box.includes(`${(size / 1024).toFixed(2)} KB`), box);
  assert.match(await page('return document.querySelector(\'[data-dialog="consent"]\').textContent'), /File Already Exists[\s\S]*This file already exists\. Overwrite it\?/);
  await shots('ui-consent-file-exists');
  await click('[data-dialog="consent"] [data-action="reject"]');
  await waitFor('the consent closed', async () => !(await exists('[data-dialog="consent"]')));
  assert.deepEqual(JSON.parse((await calls('plugin:mivo|respond_event')).slice(-1)[0].args.payloadJson), { accepted: false });
  await waitFor('the skipped task to end', async () => ['failed', 'completed'].includes(await cardStatus(skipped)), 60000);
  assert.equal(fs.statSync(file).mtime.getFullYear(), 2000);
  await offTheList(skipped);

  const overwritten = await ask();
  await click('[data-dialog="consent"] [data-action="accept"]');
  assert.deepEqual(JSON.parse((await calls('plugin:mivo|respond_event')).slice(-1)[0].args.payloadJson), { accepted: true });
  await waitTask(overwritten, 'completed', 90000);
  assert.equal((await task(overwritten)).file_path, file);
  assert.ok(fs.statSync(file).mtime.getFullYear() > 2000);
  assert.deepEqual(probe(file).streams.map((s) => s.codec_type), ['audio']);
});
