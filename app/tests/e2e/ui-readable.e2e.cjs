'use strict';
// The window as a new user meets it on a Linux desktop, in a default build
// (no reporting address): Feedback that says it cannot send instead of
// failing, failures that say their cause in one sentence with the full text
// once behind it, the add dialog refusing text that is no web address and
// keeping its address field in view when the formats arrive, the preview
// player's keys, the Language list right after a choice, and the smallest
// window (600 × 400). Screenshots in light and dark, English, German and
// Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By, Key } = require('selenium-webdriver');
const { Desktop, freePort, waitFor, sleep } = require('./lib/harness.cjs');
const { readPng } = require('./lib/png.cjs');
const { screenHelpers } = require('./lib/screens.cjs');
const { forbiddingSite, makeHls, makeMixedDash, serveMedia } = require('./ui-media.cjs');

const LOCALES = ['en', 'de', 'ja'];
const THEMES = ['light', 'dark'];

let desktop;
let driver;
let media;
let streams;
let forbidding;
let closedPort;

const { page, exists, click, theme, go, toDownloads, toSettings, useLocale, windowSize, downloadsReady } = screenHelpers(() => driver);
const text = (selector) => page('return document.querySelector(arguments[0])?.textContent?.trim() ?? null', selector);
const taskCount = () => page('return document.querySelectorAll("[data-task]").length');

async function shot(name) {
  await sleep(300);
  return desktop.screenshot(`readable-${name}`);
}

const toFeedback = () => go('/feedback', 'document.querySelector("[data-screen=feedback]")?.dataset.packsRead === "true"');

async function openAddDialog(url) {
  await click('[data-action="add"]');
  await waitFor('the add dialog', () => exists('[data-dialog="add-task"] [data-field="url"]'));
  const field = await driver.findElement(By.css('[data-dialog="add-task"] [data-field="url"]'));
  await field.clear();
  if (url) await field.sendKeys(url);
  return field;
}
const closeAddDialog = async () => {
  await click('[data-dialog="add-task"] footer .btn-secondary');
  await waitFor('the add dialog closed', async () => !(await exists('[data-dialog="add-task"]')));
};

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-ui-readable-'));
  makeHls(path.join(streams, 'slow', 'long'), 24);
  makeMixedDash(path.join(streams, 'dash'));
  fs.writeFileSync(path.join(streams, 'plain.html'), '<!doctype html><title>No video</title><p>Nothing to watch here.</p>');
  media = await serveMedia(streams, { staggerMs: 400 });
  forbidding = await forbiddingSite();
  // A port nothing listens on: taken and let go again.
  closedPort = await freePort();
  desktop = await Desktop.start('ui-readable', { tray: true });
  const site = path.join(desktop.dataDir, 'python', 'lib', 'python3.11', 'site-packages');
  fs.mkdirSync(site, { recursive: true });
  fs.cpSync('/usr/lib/python3/dist-packages/yt_dlp', path.join(site, 'yt_dlp'), { recursive: true });
  driver = await desktop.launchApp();
  await desktop.waitForPage();
  await desktop.skipExtensionSetup();
  await downloadsReady(30000);
  // A download the site refuses, for a diagnostic pack on the Feedback screen.
  const manifest = { version: 1, options: { retry_max_attempts: 0 }, files: [{ url: `${forbidding.base}/media/clip.mp4`, headers: { Referer: `${forbidding.base}/watch` } }] };
  assert.ok((await desktop.invoke('plugin:mivo|add_custom_task', { manifestJson: JSON.stringify(manifest) })).ok);
  await waitFor('the diagnostic pack', async () => ((await desktop.invoke('plugin:mivo|list_diagnostic_packs')).ok ?? []).length > 0, 30000);
});

after(async () => {
  await desktop?.stop();
  await media?.close();
  await forbidding?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

test('Feedback in a build without a reporting address: nothing offered to send, the box off, one sentence why above the form; the pack says "linux"', async () => {
  await windowSize(1000, 700);
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toFeedback();
    // The box takes no message that could not be sent, and the form says why before anything else.
    const form = await page(`const form = document.querySelector('[data-feedback-form]');
      const notice = form.querySelector('[data-notice="not-configured"]');
      return { box: document.querySelector('#feedback-message').disabled, category: document.querySelector('#feedback-category').disabled,
        send: document.querySelector('[data-action=send]').disabled, first: form.firstElementChild === notice,
        above: !!notice && notice.getBoundingClientRect().bottom <= document.querySelector('#feedback-category').getBoundingClientRect().top };`);
    assert.deepEqual(form, { box: true, category: true, send: true, first: true, above: true });
    const notice = await text('[data-feedback-form] [data-notice="not-configured"]');
    assert.ok(notice && notice.length > 0);
    if (locale === 'en') assert.equal(notice, 'Sending is not set up in this build.');
    assert.equal(await exists('[data-send-failure]'), false);
    await click('[data-pack] [data-action="review"]');
    await waitFor('the review dialog', () => exists('[data-dialog="diagnostic-review"]'));
    assert.equal(await text('[data-dialog="diagnostic-review"] [data-field="os"]'), 'linux');
    assert.equal(await page('return document.querySelector("[data-dialog=diagnostic-review] [data-action=upload]").disabled'), true);
    assert.equal(await text('[data-dialog="diagnostic-review"] [data-notice="not-configured"]'), notice);
    for (const name of THEMES) {
      await theme(name);
      await shot(`feedback-review-${locale}-${name}`);
    }
    await click('[data-dialog="diagnostic-review"] [data-action="cancel"]');
    for (const name of THEMES) {
      await theme(name);
      await shot(`feedback-${locale}-${name}`);
    }
    await theme('light');
  }
  await useLocale('en');
});

test('the add dialog refuses text that is no web address, and says the cause of a failed analysis once', async () => {
  await windowSize(1000, 700);
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toDownloads();
    const before = await taskCount();
    const field = await openAddDialog('notaurl');
    await field.sendKeys(Key.ENTER);
    await waitFor('the refusal', () => exists('[data-dialog="add-task"] [data-refused]'));
    if (locale === 'en') assert.equal(await text('[data-refused]'), 'This is not a web address. Enter one that starts with http:// or https://.');
    await sleep(500);
    assert.equal(await taskCount(), before, 'no card for text that is no address');
    for (const name of THEMES) {
      await theme(name);
      await shot(`add-refused-${locale}-${name}`);
    }
    await theme('light');

    // A page without a video, then a server that refuses the connection; both panels open. A
    // command's failure reaches the page as its report: the sentence of its kind.
    let opened = false;
    for (const [url, what, said] of [[`${media.base}/plain.html`, 'noVideo', 'Unsupported URL'], [`http://127.0.0.1:${closedPort}/watch`, 'cannotConnect', 'Connection refused']]) {
      await field.clear();
      await field.sendKeys(url);
      if (!opened) {
        await click('[data-dialog="add-task"] [data-toggle="subtitles"]');
        await click('[data-dialog="add-task"] [data-toggle="advanced"]');
        opened = true;
      } else {
        await waitFor('the analyze button', () => exists('[data-dialog="add-task"] [data-selector="formats"] [data-action="analyze"]'));
        await click('[data-dialog="add-task"] [data-selector="formats"] [data-action="analyze"]');
      }
      // The failure of this address, told apart from the one before by its full text.
      await waitFor(`the failure of ${url}`, () => page('return document.querySelector(\'[data-dialog="add-task"] [data-error-message]\')?.textContent.includes(arguments[0])', said), 90000);
      const shown = await page('return document.querySelector(\'[data-dialog="add-task"] [data-selector="formats"] [data-error-cause]\')?.dataset.errorCause');
      assert.equal(shown, `error.${what}`);
      // Both panels say the cause; the full text is there once, folded.
      assert.equal(await page('return document.querySelectorAll(\'[data-dialog="add-task"] [data-error-cause]\').length'), 2);
      assert.equal(await page('return document.querySelectorAll(\'[data-dialog="add-task"] [data-error-message]\').length'), 1);
      assert.equal(await page('return document.querySelector(\'[data-dialog="add-task"] [data-error-detail]\').open'), false);
      const sentence = await text('[data-dialog="add-task"] [data-selector="formats"] [data-error-cause]');
      assert.doesNotMatch(sentence, /ERROR|stderr|https?:\/\//);
      for (const name of THEMES) {
        await theme(name);
        await shot(`add-${what}-${locale}-${name}`);
      }
      await theme('light');
    }
    await closeAddDialog();
  }
  await useLocale('en');
});

test('at 600 × 400: the formats arriving leave the heading and address in view; sidebar collapsed, titles readable, Settings\' tabs whole', async () => {
  await windowSize(600, 400);
  for (const locale of LOCALES) {
    await useLocale(locale);
    assert.equal(await page('return document.querySelector("aside").dataset.collapsed'), 'true');
    const tabs = await page('const tabs = document.querySelector("[role=tablist]"); return { cut: tabs.offsetHeight - tabs.clientHeight, bar: tabs.scrollHeight > tabs.clientHeight + 1 }');
    assert.ok(tabs.cut <= 1 && !tabs.bar, `the tab row has a scroll bar of its own: ${JSON.stringify(tabs)}`);
    for (const name of THEMES) {
      await theme(name);
      await shot(`settings-600x400-${locale}-${name}`);
    }
    await theme('light');

    await toDownloads();
    const heading = await page('const h = document.querySelector("[data-screen=downloads] h1"); return { whole: h.scrollWidth <= h.clientWidth + 1, text: h.textContent }');
    assert.ok(heading.whole, `the heading is cut: ${JSON.stringify(heading)}`);

    const field = await openAddDialog(`${media.base}/dash/manifest.mpd`);
    await click('[data-dialog="add-task"] [data-toggle="advanced"]');
    await waitFor('the resolved formats', () => exists('[data-dialog="add-task"] [data-list="video"] [data-format-id]'), 90000);
    await sleep(500);
    const view = await page(`const box = (s) => document.querySelector(s).getBoundingClientRect();
      const body = document.querySelector('[data-dialog="add-task"] [role=dialog] > div');
      return { scrolled: body.scrollTop, url: box('[data-dialog="add-task"] [data-field="url"]'), title: box('#add-task-title'), height: innerHeight };`);
    assert.equal(view.scrolled, 0, `the dialog's body scrolled: ${JSON.stringify(view)}`);
    assert.ok(view.url.top >= 0 && view.url.bottom <= view.height && view.title.top >= 0, `the address left the view: ${JSON.stringify(view)}`);
    assert.ok(await field.isDisplayed());
    for (const name of THEMES) {
      await theme(name);
      await shot(`add-formats-600x400-${locale}-${name}`);
    }
    await theme('light');
    await closeAddDialog();
  }
  // A card's title has room: its address label is drawn whole, not cut to a few letters.
  const id = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/slow/room/long/index.m3u8` })).ok;
  await waitFor('the card', () => exists(`[data-task="${id}"] [data-title]`));
  const title = await page('const t = document.querySelector(`[data-task="${arguments[0]}"] [data-title]`); return { text: t.textContent, whole: t.scrollWidth <= t.clientWidth + 1 }', id);
  assert.ok(title.whole, `the card's title is cut: ${JSON.stringify(title)}`);
  await click(`[data-task="${id}"] [data-action=remove]`);
  await click('[data-dialog="remove"] [data-action="confirm-remove"]');
  await useLocale('en');
  await windowSize(1000, 700);
});

test('the preview player: the focus starts on the player, Space does not close it, Escape does wherever the focus is', async () => {
  await toDownloads();
  const id = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/slow/preview/long/index.m3u8` })).ok;
  await waitFor('the preview button', () => exists(`[data-task="${id}"] [data-action=preview]`), 30000);
  for (const where of ['[data-dialog="preview"] [data-player]', '[data-dialog="preview"] [data-seekbar]']) {
    await click(`[data-task="${id}"] [data-action=preview]`);
    await waitFor('the player with the focus', () => page('return document.activeElement?.matches("[data-dialog=preview] video[data-player]")'));
    await driver.actions().sendKeys(Key.SPACE).perform();
    await sleep(300);
    assert.equal(await exists('[data-dialog="preview"]'), true, 'Space left the player open');
    await page('document.querySelector(arguments[0]).focus()', where);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(`the player closed by Escape on ${where}`, async () => !(await exists('[data-dialog="preview"]')));
  }
  await click(`[data-task="${id}"] [data-action=remove]`);
  await click('[data-dialog="remove"] [data-action="confirm-remove"]');
});

// The pixels of the element at `selector` in a screenshot `file`, as one text to compare.
async function pixelsOf(selector, file) {
  const r = await page('const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height };', selector);
  const png = readPng(fs.readFileSync(file));
  const rows = [];
  for (let y = Math.ceil(r.y) + 2; y < r.y + r.h - 2; y++)
    for (let x = Math.ceil(r.x) + 2; x < r.x + r.w - 2; x++) rows.push(png.at(x, y).join(','));
  return rows.join(' ');
}

test('right after choosing a language, the Language list shows it, drawn as when the screen is opened anew', async () => {
  await toSettings();
  for (const [code, name] of [['de', 'Deutsch'], ['ja', '日本語'], ['en', 'English']]) {
    await (await driver.findElement(By.css('[data-control="locale"]'))).click();
    await (await driver.findElement(By.css(`[data-control="locale"] option[value="${code}"]`))).click();
    await waitFor(`the ${code} texts`, () => page('return document.documentElement.lang === arguments[0]', code));
    await page('document.activeElement?.blur()');
    const shown = await page('const s = document.querySelector("[data-control=locale]"); return { value: s.value, text: s.selectedOptions[0]?.textContent.trim() }');
    assert.deepEqual(shown, { value: code, text: name });
    const chosen = await pixelsOf('[data-control="locale"]', await shot(`language-chosen-${code}-light`));
    // The same screen opened again draws the list from the stored choice.
    await sleep(800);
    await toDownloads();
    await toSettings();
    const reopened = await pixelsOf('[data-control="locale"]', await shot(`language-reopened-${code}-light`));
    assert.ok(chosen === reopened, `the list right after choosing ${name} is drawn unlike the list of the screen opened again`);
  }
});
