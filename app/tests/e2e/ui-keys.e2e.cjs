'use strict';
// The keyboard in the real window: Escape closes the first start's extension
// offer, the extension dialog of Settings, the rule editor and the browser's
// download prompt (which it answers as Cancel does, so the extension hears
// "cancelled"); Tab goes round the add dialog from its last button to the
// address; ← and → move the preview's playhead, whose "% downloaded" says what
// it counts; the ✕ of Error Details is drawn as every other icon button.
// Screenshots in light and dark, English, German and Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Key } = require('selenium-webdriver');
const { openExtensionSocket } = require('./lib/extension-socket.cjs');
const { browserRequest } = require('./lib/dialog-session.cjs');
const { Desktop, waitFor } = require('./lib/harness.cjs');
const { screenHelpers } = require('./lib/screens.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');

const LOCALES = ['en', 'de', 'ja'];

let desktop;
let driver;
let media;
let streams;

const { page, exists, click, shotInThemes, downloadsReady, toDownloads, toSettings, useLocale, windowSize } = screenHelpers(() => driver, () => desktop);
const press = (key) => driver.actions().sendKeys(key).perform();
const gone = (selector) => waitFor(`${selector} closed`, async () => !(await exists(selector)));
const add = async (url) => (await desktop.invoke('plugin:mivo|add_url_task', { url })).ok;
// The element that has the focus, as the test names it.
const focused = () => page(`const el = document.activeElement;
  return el?.dataset.action ?? el?.dataset.field ?? el?.dataset.mode ?? el?.dataset.toggle ?? (el ? el.tagName + ':' + el.textContent.trim() : null);`);

async function removeTask(id) {
  await toDownloads();
  await click(`[data-task="${id}"] [data-action=remove]`);
  await click('[data-dialog="remove"] [data-action="confirm-remove"]');
  await gone(`[data-task="${id}"]`);
}

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-ui-keys-'));
  makeHls(path.join(streams, 'slow', 'long'), 24);
  media = await serveMedia(streams, { staggerMs: 400 });
  desktop = await Desktop.start('ui-keys');
  driver = await desktop.launchApp();
  await desktop.waitForPage();
  await windowSize(1000, 700);
});

after(async () => {
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

test('Escape closes the first start\'s extension offer, and that is remembered as its Skip is', async () => {
  const offer = '[data-dialog="extension-setup"]';
  await waitFor('the extension offer', () => exists(offer), 60000);
  await waitFor('the focus in the offer', () => page('return !!document.activeElement?.closest(arguments[0])', offer));
  await press(Key.ESCAPE);
  await gone(offer);
  assert.equal(await page('return localStorage.getItem("mivo_ext_onboarding_done")'), '1');
  await downloadsReady(60000);
});

test('Escape closes the extension dialog of Settings and the rule editor, which saves nothing', async () => {
  await toSettings('downloads');
  await click('[data-action="extension-setup"]');
  await waitFor('the extension dialog', () => exists('[data-dialog="extension-setup"]'));
  await waitFor('the focus in the dialog', () => page('return !!document.activeElement?.closest("[data-dialog=extension-setup]")'));
  await press(Key.ESCAPE);
  await gone('[data-dialog="extension-setup"]');

  const before = (await desktop.invoke('plugin:mivo|get_user_rules')).ok;
  await toSettings('rules');
  await click('[data-action="add-rule"]');
  await waitFor('the rule editor', () => exists('[data-rule-editor] [data-field="domain"]'));
  await driver.findElement({ css: '[data-rule-editor] [data-field="domain"]' }).sendKeys('escape.example');
  await press(Key.ESCAPE);
  await gone('[data-rule-editor]');
  assert.deepEqual((await desktop.invoke('plugin:mivo|get_user_rules')).ok, before);
});

test('Escape answers the browser\'s download prompt as Cancel does: the extension hears "cancelled"', async () => {
  await toDownloads();
  const port = await waitFor('the browser bridge', async () => (await desktop.invoke('plugin:mivo|ws_server_port')).ok, 30000);
  const socket = await openExtensionSocket(desktop, port);
  const heard = [];
  socket.on('message', (data) => { try { heard.push(JSON.parse(String(data))); } catch { /* not ours */ } });
  try {
    socket.send(JSON.stringify(browserRequest('job-escape', `${media.base}/slow/escape/long/index.m3u8`, { url: 'http://127.0.0.1/watch', title: 'Escape me' })));
    // The prompt takes keys, as clicks, a moment after it appeared.
    await waitFor('the prompt taking keys', () => exists('[data-dialog="consent"][data-armed="true"]'), 30000);
    await waitFor('the focus in the prompt', () => page('return !!document.activeElement?.closest("[data-dialog=consent]")'));
    await press(Key.ESCAPE);
    await gone('[data-dialog="consent"]');
    const answer = await waitFor('the answer at the extension', () => heard.find((m) => m.jobId === 'job-escape' && m.type !== 'ack'), 30000);
    assert.deepEqual({ type: answer.type, reason: answer.url }, { type: 'err', reason: 'cancelled' });
    assert.equal(await page('return document.querySelectorAll("[data-task]").length'), 0, 'no download was added');
  } finally {
    socket.close();
  }
});

test('Tab goes round the add dialog: from Download on to the address, never to the ✕', async () => {
  await toDownloads();
  await click('[data-action="add"]');
  await waitFor('the address field with the focus', () => page('return document.activeElement?.dataset.field === "url"'));
  await driver.findElement({ css: '[data-dialog="add-task"] [data-field="url"]' }).sendKeys(`${media.base}/slow/tab/long/index.m3u8`);
  const order = [];
  for (let i = 0; i < 30; i++) {
    await press(Key.TAB);
    const at = await focused();
    if (at === 'url') break;
    order.push(at);
  }
  assert.equal(await focused(), 'url', `Tab never came back to the address: ${order.join(' → ')}`);
  assert.deepEqual(order.slice(-2), ['cancel', 'submit'], order.join(' → '));
  assert.ok(!order.includes('close'), `the ✕ takes the focus: ${order.join(' → ')}`);
  await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
  assert.equal(await focused(), 'submit', 'Shift+Tab from the address goes to Download');
  await press(Key.ESCAPE);
  await gone('[data-dialog="add-task"]');
});

test('the preview\'s seek bar: ← and → move the playhead, and the downloaded share says what it is', async () => {
  await toDownloads();
  // Its first 14 of 24 segments come; the rest wait, so the download stays running in each language.
  const id = await add(`${media.base}/slow/hold14/long/index.m3u8`);
  await waitFor('the preview button', () => exists(`[data-task="${id}"] [data-action=preview]`), 30000);
  const shown = {
    en: /^\d+% downloaded$/,
    de: /^\d+ % heruntergeladen$/,
    ja: /^\d+% ダウンロード済み$/,
  };
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toDownloads();
    await click(`[data-task="${id}"] [data-action=preview]`);
    await waitFor('the player', () => exists('[data-dialog="preview"] [data-seekbar]'));
    const ready = await waitFor('the downloaded share', async () => {
      const t = await page('return document.querySelector("[data-dialog=preview] [data-ready]").textContent.trim()');
      return shown[locale].test(t) && t;
    }, 60000);
    // Half of the 24 s stream in: steps of 5 s stay within what is downloaded.
    await waitFor('half of the stream downloaded', async () => {
      const percent = Number(/\d+/.exec(await page('return document.querySelector("[data-dialog=preview] [data-ready]").textContent'))?.[0]);
      return percent >= 50 && page('return document.querySelector("[data-dialog=preview] video").readyState >= 1');
    }, 90000);
    await page(`const v = document.querySelector('[data-dialog=preview] video'); v.pause(); v.currentTime = 0;
      document.querySelector('[data-dialog=preview] [data-seekbar]').focus();`);
    const time = () => page('return document.querySelector("[data-dialog=preview] video").currentTime');
    await press(Key.ARROW_RIGHT);
    await waitFor('the playhead 5 s on', async () => Math.abs((await time()) - 5) < 0.6, 10000);
    await press(Key.ARROW_RIGHT);
    await waitFor('the playhead 10 s on', async () => Math.abs((await time()) - 10) < 0.6, 10000);
    await press(Key.ARROW_LEFT);
    await waitFor('the playhead back to 5 s', async () => Math.abs((await time()) - 5) < 0.6, 10000);
    // The slider reads its place out in words.
    const bar = () => page('const s = document.querySelector("[data-dialog=preview] [data-seekbar]"); return { label: s.getAttribute("aria-label"), text: s.getAttribute("aria-valuetext") }');
    const position = { en: /^0:05 of 0:24$/, de: /^0:05 von 0:24$/, ja: /^0:05 \/ 0:24$/ }[locale];
    await waitFor('the place read out', async () => position.test((await bar()).text), 10000).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await bar())}`);
    });
    assert.equal((await bar()).label, { en: 'Seek', de: 'Springen', ja: 'シーク' }[locale]);
    assert.ok(ready);
    await shotInThemes(`keys-preview-${locale}`);
    await press(Key.ESCAPE);
    await gone('[data-dialog="preview"]');
  }
  await useLocale('en');
  media.release('hold14');
  await removeTask(id);
});

test('the ✕ of Error Details is an icon button as the others are, its focus frame rounded', async () => {
  await toDownloads();
  const id = await add(`${media.base}/nowhere/index.m3u8`);
  await waitFor('the failed card', () => exists(`[data-task="${id}"][data-status="failed"] [data-action=error-details]`), 60000);
  // The look of the add dialog's ✕, the icon button it should look like.
  const look = `const el = document.querySelector(arguments[0]); const s = getComputedStyle(el);
    return { radius: s.borderRadius, padding: s.padding, frame: el.matches(':focus-visible') };`;
  await click('[data-action="add"]');
  await waitFor('the add dialog', () => exists('[data-dialog="add-task"] [data-action="close"]'));
  const other = await page(look, '[data-dialog="add-task"] [data-action="close"]');
  await click('[data-dialog="add-task"] [data-action="cancel"]');
  await gone('[data-dialog="add-task"]');
  for (const locale of LOCALES) {
    await useLocale(locale);
    await toDownloads();
    await click(`[data-task="${id}"] [data-action=error-details]`);
    await waitFor('Error Details', () => exists('[data-dialog="error"] [data-action="close"]'));
    // The keyboard's way to the ✕: Tab round the window until it has the focus.
    await press(Key.TAB);
    for (let i = 0; i < 8 && (await focused()) !== 'close'; i++) await press(Key.TAB);
    assert.equal(await focused(), 'close');
    const mine = await page(look, '[data-dialog="error"] [data-action="close"]');
    assert.deepEqual({ radius: mine.radius, padding: mine.padding }, { radius: other.radius, padding: other.padding });
    assert.notEqual(mine.radius, '0px');
    assert.equal(mine.frame, true);
    const label = await page('const b = document.querySelector(\'[data-dialog="error"] [data-action="close"]\'); return [b.getAttribute("aria-label"), b.title]');
    assert.deepEqual(label, Array(2).fill({ en: 'Close', de: 'Schließen', ja: '閉じる' }[locale]));
    await shotInThemes(`keys-error-details-${locale}`);
    await press(Key.ESCAPE);
    await gone('[data-dialog="error"]');
  }
  await useLocale('en');
  await removeTask(id);
});
