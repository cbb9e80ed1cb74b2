'use strict';
// The browser bridge's consent prompts in the real window with the real back
// end, reached the way the extension reaches them (a WebSocket client with
// the extension's Origin): an HLS download, a yt-dlp download with its format
// picker, and an album folder. Every file is checked with ffprobe.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openExtensionSocket } = require('./lib/extension-socket.cjs');
const { By } = require('selenium-webdriver');
const { Desktop, waitFor, sleep } = require('./lib/harness.cjs');
const { openDialogSession, sessionHelpers, probe, browserRequest } = require('./lib/dialog-session.cjs');

let session;
let desktop;
let driver;
let media;
let bridge;

const { page, click, exists, settings, task, calls, shots, waitTask } = sessionHelpers(() => session);

before(async () => {
  session = await openDialogSession('ui-consent');
  ({ desktop, driver, media, bridge } = session);
});

after(() => session?.close());

test('an HLS download from the browser asks first, brings the window forward and sends the four keys', async () => {
  const before = (await calls('plugin:mivo|focus_window')).length;
  bridge.send(browserRequest('job-hls', `${media.base}/hls/index.m3u8`, { url: 'http://127.0.0.1/watch', title: 'Clip: One' }));
  await waitFor('the browser consent', () => exists('[data-dialog="consent"][data-request="browser_download_confirm"]'), 30000);
  await waitFor('the window brought forward', async () => (await calls('plugin:mivo|focus_window')).length > before);
  const form = await page(`const d = document.querySelector('[data-dialog="consent"]');
    return { filename: d.querySelector('[data-field="filename"]').value, folder: d.querySelector('[data-field="folder"]').value,
      badge: d.querySelector('[data-badge="handler"]').textContent.trim(), modes: d.querySelectorAll('[data-mode]').length, text: d.textContent };`);
  assert.equal(form.badge, 'M3U8');
  assert.equal(form.modes, 0);
  // The folder as the user reads it: the home folder is "~".
  const { downloadDir } = await settings();
  assert.equal(form.folder, '~/Downloads');
  assert.equal(downloadDir, path.join(desktop.root, 'home', 'Downloads'));
  assert.match(form.text, /Clip: One/);
  await shots('ui-consent-browser-hls');
  const name = await driver.findElement(By.css('[data-dialog="consent"] [data-field="filename"]'));
  await name.clear();
  await name.sendKeys('Chosen Name');
  await click('[data-dialog="consent"] [data-action="accept"]');
  await waitFor('the consent closed', async () => !(await exists('[data-dialog="consent"]')));
  const [answer] = (await calls('plugin:mivo|respond_event')).slice(-1);
  const sent = JSON.parse(answer.args.payloadJson);
  assert.deepEqual(sent, { accepted: true, filename: 'Chosen Name', download_dir: downloadDir, trust_site: false });
  assert.deepEqual(Object.keys(sent), ['accepted', 'filename', 'download_dir', 'trust_site']);
  const received = await bridge.wait('taskReceived', (m) => m.type === 'taskReceived' && m.jobId === 'job-hls', 60000);
  await waitTask(received.taskId, 'completed');
  const file = (await task(received.taskId)).file_path;
  assert.equal(path.basename(file), 'Chosen Name.mp4');
  assert.deepEqual(probe(file).streams.map((s) => s.codec_type).sort(), ['audio', 'video']);
});

test('a yt-dlp download from the browser, answered audio only with a chosen audio format, is an audio file', async () => {
  const url = `${media.base}/dash/manifest.mpd`;
  bridge.send(browserRequest('job-ytdlp', url, { url, title: 'Song Page' }));
  await waitFor('the browser consent', () => exists('[data-dialog="consent"][data-request="browser_download_confirm"]'), 30000);
  assert.equal(await page('return document.querySelector(\'[data-dialog="consent"] [data-badge="handler"]\').textContent.trim()'), 'YT-DLP');
  await click('[data-dialog="consent"] [data-mode="audio"]');
  await click('[data-dialog="consent"] [data-toggle="advanced"]');
  await waitFor('the resolved audio formats', () => exists('[data-dialog="consent"] [data-list="audio"] [data-format-id="2"]'), 90000);
  // Audio only: no video list and no subtitle picker.
  assert.equal(await exists('[data-dialog="consent"] [data-list="video"]'), false);
  assert.equal(await exists('[data-dialog="consent"] [data-toggle="subtitles"]'), false);
  assert.equal(await page('return document.querySelector(\'[data-dialog="consent"] [data-format-id="2"]\').getAttribute("aria-selected")'), 'true');
  const name = await driver.findElement(By.css('[data-dialog="consent"] [data-field="filename"]'));
  await name.clear();
  await name.sendKeys('Song');
  await shots('ui-consent-browser-ytdlp');
  await click('[data-dialog="consent"] [data-action="accept"]');
  await waitFor('the consent closed', async () => !(await exists('[data-dialog="consent"]')));
  const [answer] = (await calls('plugin:mivo|respond_event')).slice(-1);
  const sent = JSON.parse(answer.args.payloadJson);
  assert.deepEqual(Object.keys(sent), ['accepted', 'filename', 'download_dir', 'trust_site', 'audio_only', 'audio_format_id']);
  assert.deepEqual(sent, { accepted: true, filename: 'Song', download_dir: (await settings()).downloadDir, trust_site: false, audio_only: true, audio_format_id: '2' });
  const received = await bridge.wait('taskReceived', (m) => m.type === 'taskReceived' && m.jobId === 'job-ytdlp', 90000);
  await waitTask(received.taskId, 'completed', 90000);
  const file = (await task(received.taskId)).file_path;
  assert.match(path.basename(file), /^Song\./);
  assert.deepEqual(probe(file).streams.map((s) => s.codec_type), ['audio']);
});

test('an album download asks for its folder once and saves into the folder the user named', async () => {
  const tab = { url: 'http://127.0.0.1/album', title: 'Holiday Trip' };
  bridge.send({ ...browserRequest('job-album', `${media.base}/hls/index.m3u8`, tab), data: { ...browserRequest('', `${media.base}/hls/index.m3u8`, tab).data, albumSessionId: 'session-1' } });
  await waitFor('the album prompt', () => exists('[data-dialog="consent"][data-request="album_folder_confirm"]'), 30000);
  const field = await driver.findElement(By.css('[data-dialog="consent"] [data-field="folder-name"]'));
  assert.equal(await field.getAttribute('value'), 'Holiday Trip');
  assert.match(await page('return document.querySelector(\'[data-dialog="consent"]\').textContent'), /Create Series Folder\?[\s\S]*Album Mode is active/);
  await shots('ui-consent-album');
  await field.clear();
  await field.sendKeys('Trip 2026');
  await click('[data-dialog="consent"] [data-action="accept"]');
  assert.deepEqual(JSON.parse((await calls('plugin:mivo|respond_event')).slice(-1)[0].args.payloadJson), { accepted: true, folder_name: 'Trip 2026' });
  const received = await bridge.wait('taskReceived', (m) => m.type === 'taskReceived' && m.jobId === 'job-album', 60000);
  await waitTask(received.taskId, 'completed');
  const file = (await task(received.taskId)).file_path;
  assert.equal(path.dirname(file), path.join((await settings()).downloadDir, 'Trip 2026'));
  assert.deepEqual(probe(file).streams.map((s) => s.codec_type).sort(), ['audio', 'video']);
});

test('without FFmpeg an HLS download offers to install it; Cancel keeps the stream as TS', async () => {
  // A second desktop whose PATH has every program of this machine but FFmpeg's.
  const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-no-ffmpeg-'));
  for (const dir of ['/usr/local/bin', '/usr/bin', '/bin']) {
    for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
      if (/^ff(mpeg|probe|play)$/.test(name) || fs.existsSync(path.join(tools, name))) continue;
      fs.symlinkSync(path.join(dir, name), path.join(tools, name));
    }
  }
  const second = await Desktop.start('ui-consent-no-ffmpeg', { tray: true });
  try {
    // An install source, without which nothing offers FFmpeg; Cancel means it is never fetched.
    const source = (name) => ({ [`MIVO_TEST_${name}_URL`]: `http://127.0.0.1:9/${name.toLowerCase()}.zip`, [`MIVO_TEST_${name}_SHA256`]: '0'.repeat(64) });
    const window = await second.launchApp({ PATH: `${path.join(__dirname, 'lib', 'fakebin')}:${tools}`, ...source('FFMPEG'), ...source('FFPROBE') });
    const run = (script, ...args) => window.executeScript(script, ...args);
    await waitFor('the Downloads screen with the core ready', () =>
      run('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'), 30000);
    await waitFor('the browser bridge', async () => Number.isInteger((await second.invoke('plugin:mivo|ws_server_port')).ok), 30000);
    const port = (await second.invoke('plugin:mivo|ws_server_port')).ok;
    const socket = await openExtensionSocket(second, port);
    const messages = [];
    socket.on('message', (data) => messages.push(JSON.parse(String(data))));
    socket.send(JSON.stringify(browserRequest('job-ts', `${media.base}/hls/index.m3u8`, { url: 'http://127.0.0.1/ts', title: 'Raw Stream' })));
    const shown = (name) => run('return !!document.querySelector(arguments[0])', `[data-dialog="consent"][data-request="${name}"]`);
    await waitFor('the browser consent', () => shown('browser_download_confirm'), 30000);
    const armed = () => run('return !!document.querySelector(\'[data-dialog="consent"][data-armed="true"]\')');
    await waitFor('the prompt to take clicks', armed);
    await run('document.querySelector(\'[data-dialog="consent"] [data-action="accept"]\').click()');
    await waitFor('the FFmpeg offer', () => shown('ffmpeg_install'), 60000);
    const text = await run('return document.querySelector(\'[data-dialog="consent"]\').textContent.replace(/\\s+/g, " ")');
    assert.match(text, /Install FFmpeg.*FFmpeg is required to convert this file to MP4.*Cancel.*Install/);
    await run('document.querySelector(\'[data-dialog="extension-setup"] [data-ext="skip"]\')?.click()');
    for (const theme of ['light', 'dark']) {
      await run(`document.documentElement.classList.${theme === 'dark' ? 'add' : 'remove'}("dark")`);
      await sleep(300);
      await second.screenshot(`ui-consent-ffmpeg-install-${theme}`);
    }
    await waitFor('the prompt to take clicks', armed);
    await run('document.querySelector(\'[data-dialog="consent"] [data-action="reject"]\').click()');
    const received = await waitFor('taskReceived', () => messages.find((m) => m.type === 'taskReceived' && m.jobId === 'job-ts'), 30000);
    await waitFor('the card completed', async () =>
      (await run(`return document.querySelector('[data-task="${received.taskId}"]')?.dataset.status`)) === 'completed', 60000);
    const file = (await second.invoke('plugin:mivo|get_task', { taskId: received.taskId })).ok.file_path;
    assert.equal(path.extname(file), '.ts');
    assert.equal(probe(file).format.format_name, 'mpegts');
    await new Promise((resolve) => { socket.once('close', resolve); socket.close(); setTimeout(resolve, 2000); });
  } finally {
    await second.stop();
    fs.rmSync(tools, { recursive: true, force: true });
  }
});
