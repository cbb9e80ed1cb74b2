'use strict';
// One application for the dialog checks (ui-dialogs, ui-consent): local HLS
// and DASH media, Debian's yt-dlp in the managed runtime, "en" as the default
// subtitle language, the page's commands recorded, and a WebSocket client
// speaking as the browser extension does.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openExtensionSocket } = require('./extension-socket.cjs');
const { Desktop, waitFor, sleep } = require('./harness.cjs');
const { makeHls, makeDash, serveMedia } = require('../ui-media.cjs');

const DEBIAN_YTDLP = '/usr/lib/python3/dist-packages/yt_dlp';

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

function browserRequest(id, url, tab) {
  return { type: 'request', id, data: { request: { url, requestHeaders: [] }, tab } };
}

// A WebSocket client speaking as the browser extension does.
async function extensionClient(desktop) {
  const port = (await desktop.invoke('plugin:mivo|ws_server_port')).ok;
  assert.ok(Number.isInteger(port), `no bridge port: ${port}`);
  const socket = await openExtensionSocket(desktop, port);
  const messages = [];
  socket.on('message', (data) => { try { messages.push(JSON.parse(String(data))); } catch { /* not ours */ } });
  return {
    messages,
    send: (message) => socket.send(JSON.stringify(message)),
    wait: (what, match, ms = 30000) => waitFor(what, () => messages.find(match), ms),
    close: () => new Promise((resolve) => { socket.once('close', resolve); socket.close(); setTimeout(resolve, 2000); }),
  };
}

async function openDialogSession(name) {
  const s = {};
  const page = (script, ...args) => s.driver.executeScript(script, ...args);
  const exists = (selector) => page('return !!document.querySelector(arguments[0])', selector);
  Object.assign(s, {
    page,
    exists,
    // A prompt takes clicks on its buttons a moment after it appears, as it does a user's.
    async click(selector) {
      if (selector.startsWith('[data-dialog="consent"]')) await waitFor('the prompt to take clicks', () => exists('[data-dialog="consent"][data-armed="true"]'));
      return page(`const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[0]); el.click();`, selector);
    },
    settings: async () => (await s.desktop.invoke('plugin:mivo|get_settings')).ok,
    task: async (id) => (await s.desktop.invoke('plugin:mivo|get_task', { taskId: id })).ok,
    cardStatus: (id) => page(`return document.querySelector('[data-task="${id}"]')?.dataset.status`),
    // The commands the page sent, read off the shell bridge's requests to the ipc scheme.
    calls: (command) => page('return window.__calls.filter((c) => c.command === arguments[0])', command),
    async dismissExtensionSetup() {
      if (await exists('[data-dialog="extension-setup"] [data-ext="skip"]')) await s.click('[data-dialog="extension-setup"] [data-ext="skip"]');
    },
    waitTask: (id, status, ms = 60000) => waitFor(`task ${id} ${status}`, async () => (await s.cardStatus(id)) === status, ms),
    // Both themes of the window at one moment, kept as artifacts.
    async shots(shot) {
      // The first-start extension offer may come up over the screen at any moment; it is not what is looked at here.
      await s.dismissExtensionSetup();
      await page('document.documentElement.classList.remove("dark")');
      await sleep(300);
      await s.desktop.screenshot(`${shot}-light`);
      await page('document.documentElement.classList.add("dark")');
      await sleep(300);
      await s.desktop.screenshot(`${shot}-dark`);
      await page('document.documentElement.classList.remove("dark")');
    },
    async close() {
      await s.bridge?.close();
      await s.desktop?.stop();
      await s.media?.close();
      if (s.streams) fs.rmSync(s.streams, { recursive: true, force: true });
    },
  });

  s.streams = fs.mkdtempSync(path.join(os.tmpdir(), `mivo-${name}-`));
  makeHls(path.join(s.streams, 'hls'), 3);
  makeDash(path.join(s.streams, 'dash'));
  s.media = await serveMedia(s.streams);
  s.desktop = await Desktop.start(name, { tray: true });
  // The managed Python runtime gets Debian's yt-dlp, as an installed one would be.
  const site = path.join(s.desktop.dataDir, 'python', 'lib', 'python3.11', 'site-packages');
  fs.mkdirSync(site, { recursive: true });
  fs.cpSync(DEBIAN_YTDLP, path.join(site, 'yt_dlp'), { recursive: true });
  s.driver = await s.desktop.launchApp();
  const downloadsReady = () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")');
  await waitFor('the Downloads screen with the core ready', downloadsReady, 30000);
  // The first start's extension offer would otherwise come up over the dialogs at any moment.
  await s.desktop.skipExtensionSetup();
  await waitFor('the browser bridge', async () => Number.isInteger((await s.desktop.invoke('plugin:mivo|ws_server_port')).ok), 30000);
  // Each start of the page ends its start-up with the yt-dlp step; the one cut short by the reload does not count.
  const ytdlpSteps = () => ((s.desktop.app.stdout + s.desktop.app.stderr).match(/\[mivo\] (yt-dlp:|yt-dlp update failed:)/g) ?? []).length;
  await waitFor('the start-up\'s yt-dlp step', () => ytdlpSteps() >= 1, 60000);
  const record = await s.settings();
  await s.desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, defaultSubtitleLangs: ['en'] }) });
  const steps = ytdlpSteps();
  await s.desktop.reloadPage();
  await waitFor('the Downloads screen again', downloadsReady, 30000);
  await waitFor('the reloaded page\'s yt-dlp step', () => ytdlpSteps() > steps, 60000);
  await s.dismissExtensionSetup();
  await page(`window.__calls = [];
    const send = window.fetch.bind(window);
    window.fetch = (resource, init) => {
      const address = String(resource?.url ?? resource);
      if (address.startsWith('ipc://localhost/'))
        window.__calls.push({ command: decodeURIComponent(address.slice(16)), args: JSON.parse(init?.body || '{}') });
      return send(resource, init);
    };`);
  s.bridge = await extensionClient(s.desktop);
  return s;
}

// The session's helpers for a test file's top level, where the session only exists once `before`
// has run: each call goes to whatever session `current()` returns then.
function sessionHelpers(current) {
  return new Proxy({}, { get: (_, name) => (...args) => current()[name](...args) });
}

module.exports = { openDialogSession, sessionHelpers, probe, subtitleText, browserRequest };
