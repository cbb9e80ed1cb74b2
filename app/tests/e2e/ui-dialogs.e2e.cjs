'use strict';
// The Downloads screen's dialogs in the real window with the real back end:
// the add-task dialog resolving a page through Debian's yt-dlp, with its
// format and subtitle selectors, and the yt-dlp pipeline's prompt for a file
// that exists. Every file is checked with ffprobe. The browser bridge's
// prompts are in ui-consent.e2e.cjs.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { waitFor } = require('./lib/harness.cjs');
const { openDialogSession, sessionHelpers, probe, subtitleText } = require('./lib/dialog-session.cjs');

let session;
let desktop;
let driver;
let media;

const { page, click, exists, task, calls, shots, cardStatus, waitTask } = sessionHelpers(() => session);

before(async () => {
  session = await openDialogSession('ui-dialogs');
  ({ desktop, driver, media } = session);
});

after(() => session?.close());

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
  assert.match(listed.video.find((r) => r.id === '1').text, /160x120.*avc1.*Built-in player.*mp4/);
  assert.match(listed.audio[0].text, /mp4a.*Built-in player.*64 kbps.*m4a/);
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
  // A skipped task's file is the user's own: its dialog offers no deletion.
  const offTheList = async (id, { skipped = false } = {}) => {
    await click(`[data-task="${id}"] [data-action=remove]`);
    await waitFor('the remove dialog', () => exists('[data-dialog="remove"]'));
    assert.equal(await page('return document.querySelector(\'[data-dialog="remove"] [data-field="delete-files"]\')?.checked ?? null'), skipped ? null : false);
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
  await offTheList(skipped, { skipped: true });

  const overwritten = await ask();
  await click('[data-dialog="consent"] [data-action="accept"]');
  assert.deepEqual(JSON.parse((await calls('plugin:mivo|respond_event')).slice(-1)[0].args.payloadJson), { accepted: true });
  await waitTask(overwritten, 'completed', 90000);
  assert.equal((await task(overwritten)).file_path, file);
  assert.ok(fs.statSync(file).mtime.getFullYear() > 2000);
  assert.deepEqual(probe(file).streams.map((s) => s.codec_type), ['audio']);
});
