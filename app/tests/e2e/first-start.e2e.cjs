'use strict';
// A default build's first start, as a new user meets it: no update server for
// yt-dlp, no application-update key, no archives to install FFmpeg from, and
// Debian's ffmpeg on the search path. The page analysis works from the first
// seconds with the yt-dlp the application ships, nothing shows as failed,
// and the About tab says where updates and FFmpeg come from on this system.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { By } = require('selenium-webdriver');
const { Desktop, waitFor } = require('./lib/harness.cjs');
const { makeDash, serveMedia } = require('./ui-media.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

let desktop;
let driver;
let media;
let streams;

const { page, exists, text, downloadsReady } = screenHelpers(() => driver, () => desktop);
const log = () => desktop.app.stdout + desktop.app.stderr;
const shippedVersion = () =>
  /__version__\s*=\s*'([^']+)'/.exec(fs.readFileSync('/usr/lib/python3/dist-packages/yt_dlp/version.py', 'utf8'))[1];

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-first-start-'));
  makeDash(path.join(streams, 'dash'));
  media = await serveMedia(streams);
  desktop = await Desktop.start('first-start', { tray: true });
  // Nothing in the support folder: no runtime, no yt-dlp, no tools.
  assert.equal(fs.existsSync(desktop.dataDir), false);
  driver = await desktop.launchApp();
});

after(async () => {
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

test('the first seconds: an analysis asked for while yt-dlp is laid out waits for it and lists the page\'s formats', async () => {
  await downloadsReady(60000);
  await desktop.skipExtensionSetup();
  const preparedBefore = /\[mivo\] (yt-dlp:|yt-dlp update failed:)/.test(log());
  await page('document.querySelector("[data-action=add]").click()');
  await (await driver.findElement(By.css('[data-dialog="add-task"] [data-field="url"]'))).sendKeys(`${media.base}/dash/manifest.mpd`);
  await page('document.querySelector(\'[data-dialog="add-task"] [data-toggle="advanced"]\').click()');
  await waitFor('the formats, or a failure', () =>
    page('const d = document.querySelector("[data-dialog=add-task]"); return !!d.querySelector("[data-list=video] [data-format-id]") || !!d.querySelector("[data-resolve-error]")'), 90000);
  const dialog = await text('[data-dialog="add-task"]');
  assert.equal(await exists('[data-dialog="add-task"] [data-resolve-error]'), false, dialog);
  assert.doesNotMatch(dialog, /execution error|not installed|not initialized/);
  const ids = await page('return [...document.querySelectorAll(\'[data-dialog="add-task"] [data-list="video"] [data-format-id]\')].map((r) => r.dataset.formatId).sort()');
  assert.deepEqual(ids, ['0', '1']);
  // The formats the built-in player plays carry its badge.
  assert.match(await text('[data-dialog="add-task"] [data-list="video"] [data-badge="native"]'), /^Built-in player$/);
  // Whether the analysis came before the start-up's yt-dlp step ended depends on the machine's pace.
  console.log(`analysis asked ${preparedBefore ? 'after' : 'while'} yt-dlp was made ready`);
  await desktop.screenshot('first-start-analysis');
  await page('document.querySelector(\'[data-dialog="add-task"] header button\').click()');

  // yt-dlp is the shipped one, ready without any update server, and nothing failed on the way.
  await waitFor('the start-up\'s yt-dlp step', () => /\[mivo\] (yt-dlp:|yt-dlp update failed:)/.test(log()), 60000);
  assert.match(log(), new RegExp(`\\[mivo\\] yt-dlp: ${shippedVersion().replace(/\./g, '\\.')}`));
  assert.doesNotMatch(log(), /yt-dlp update failed|manifest fetch failed|Python init failed/);
  assert.match(log(), /\[ytdlp-update\] no update source configured: keeping /);
  const site = path.join(desktop.dataDir, 'python', 'lib', 'python3.11', 'site-packages');
  assert.ok(fs.existsSync(path.join(site, 'yt_dlp', 'YoutubeDL.py')), 'the shipped package is laid out');
});

test('About: no update check of its own, the shipped yt-dlp ready, and the system\'s FFmpeg as what it is', async () => {
  assert.equal((await desktop.invoke('plugin:app|bundle_type')).ok, 'system');
  await page('document.querySelector(\'a[href="/settings"]\').click()');
  await waitFor('the About tab button', () => exists('button[data-tab="about"]'));
  await page('document.querySelector(\'button[data-tab="about"]\').click()');
  await waitFor('the About tab', () => exists('[data-about="tab"]'));
  await waitFor('the yt-dlp version', async () => (await text('[data-about="ytdlp-version"]')) === shippedVersion(), 30000);
  assert.equal(await text('[data-about="ytdlp-ready"]'), 'Ready');
  assert.equal(await exists('[data-about="check-updates"]'), false);
  assert.equal(await text('[data-about="updates-from-system"]'), "Updates come with your system's packages.");

  // FFmpeg's version, as yt-dlp's: the first line's third word ("ffmpeg version 5.1.8-0+deb12u1 Copyright ...").
  const ffmpeg = execFileSync('ffmpeg', ['-version']).toString().split('\n')[0];
  await waitFor('the FFmpeg version', async () => (await text('[data-about="ffmpeg-version"]')) === ffmpeg.split(' ')[2], 30000);
  assert.equal(await page('return document.querySelector(\'[data-about="ffmpeg-version"]\').title'), ffmpeg);
  assert.equal(await text('[data-about="ffmpeg-system"]'), "Provided by the system's ffmpeg package");
  assert.equal(await text('[data-about="ffmpeg-installed"]'), 'Installed');
  assert.equal(await exists('[data-about="install-ffmpeg"]'), false);
  const status = (await desktop.invoke('plugin:mivo|ffmpeg_status')).ok;
  assert.deepEqual({ installed: status.installed, system: status.system, installable: status.installable }, { installed: true, system: true, installable: false });

  // Nothing shows as failed, then or an hour later.
  assert.equal(await exists('[data-update]'), false, await text('body'));
  assert.doesNotMatch(await text('body'), /Update failed/);
  await page('document.documentElement.classList.remove("dark")');
  await desktop.screenshot('first-start-about-light');
  await page('document.documentElement.classList.add("dark")');
  await desktop.screenshot('first-start-about-dark');
  await page('document.documentElement.classList.remove("dark")');
});
