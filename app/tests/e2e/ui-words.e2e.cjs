'use strict';
// Every text the user sees or hears in the language chosen, in the real
// window with a tray host: the tray menu, the card's tooltips and colour
// names, the preview player's controls and its waiting line. Screenshots in
// light and dark, English, German and Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Desktop, waitFor } = require('./lib/harness.cjs');
const { screenHelpers } = require('./lib/screens.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');

// What each locale shows, as its string table has it.
const WORDS = {
  en: {
    tray: ['Show Mivo 2', 'Pause All', 'Resume All', 'Quit'],
    preview: 'Preview', tag: 'File Tag',
    swatches: ['None', 'Red', 'Orange', 'Yellow', 'Green', 'Blue', 'Purple', 'Gray'],
    player: { close: 'Close', seek: 'Seek', play: ['Play', 'Pause'], mute: ['Mute', 'Unmute'] },
  },
  de: {
    tray: ['Mivo 2 anzeigen', 'Alle pausieren', 'Alle fortsetzen', 'Beenden'],
    preview: 'Vorschau', tag: 'Datei-Tag',
    swatches: ['Keine', 'Rot', 'Orange', 'Gelb', 'Grün', 'Blau', 'Lila', 'Grau'],
    player: { close: 'Schließen', seek: 'Springen', play: ['Abspielen', 'Pause'], mute: ['Stummschalten', 'Ton einschalten'] },
  },
  ja: {
    tray: ['Mivo 2 を表示', 'すべて一時停止', 'すべて再開', '終了'],
    preview: 'プレビュー', tag: 'ファイルタグ',
    swatches: ['なし', 'レッド', 'オレンジ', 'イエロー', 'グリーン', 'ブルー', 'パープル', 'グレイ'],
    player: { close: '閉じる', seek: 'シーク', play: ['再生', '一時停止'], mute: ['ミュート', 'ミュート解除'] },
  },
};

let desktop;
let driver;
let media;
let streams;

const { page, exists, click, shotInThemes, downloadsReady, toDownloads, useLocale, windowSize } = screenHelpers(() => driver, () => desktop);
const tray = async () => JSON.parse(await desktop.helper('desktop_bus.py', 'menu'));
const add = async (url) => (await desktop.invoke('plugin:mivo|add_url_task', { url })).ok;
const labelOf = (selector) => page('const el = document.querySelector(arguments[0]); return el && [el.getAttribute("aria-label"), el.title]', selector);

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-ui-words-'));
  makeHls(path.join(streams, 'slow', 'long'), 12);
  makeHls(path.join(streams, 'quick'), 2);
  media = await serveMedia(streams, { staggerMs: 300 });
  desktop = await Desktop.start('ui-words', { tray: true });
  driver = await desktop.launchApp();
  await desktop.waitForPage();
  await desktop.skipExtensionSetup();
  await downloadsReady(60000);
  await windowSize(1000, 700);
});

after(async () => {
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

test('the tray menu speaks the language of the window, and its items still send their events', async () => {
  await waitFor('the tray icon', () => desktop.desktopEvents().some((e) => e.kind === 'tray-registered'));
  for (const locale of ['de', 'ja', 'en']) {
    await useLocale(locale);
    let shown;
    await waitFor(`the tray menu in ${locale}`, async () => JSON.stringify((shown = await tray())) === JSON.stringify(WORDS[locale].tray))
      .catch((error) => { throw new Error(`${error.message}: ${JSON.stringify(shown)}`); });
  }
  // Chosen by its German name, "Pause All" still sends its event to the page.
  await useLocale('de');
  await waitFor('the German menu', async () => (await tray())[1] === 'Alle pausieren');
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.trayEvents = [];
    window.__MIVO__.listen('tray://pause_all', (e) => window.trayEvents.push(e.event)).then(() => done());`);
  await desktop.helper('desktop_bus.py', 'click', 'Alle pausieren');
  await waitFor('"tray://pause_all" at the page', () => page('return window.trayEvents.includes("tray://pause_all")'));
  await useLocale('en');
});

test('the card\'s tooltips, the colour names and the player\'s controls in English, German and Japanese', async () => {
  await toDownloads();
  const done = await add(`${media.base}/quick/index.m3u8`);
  await waitFor('the completed card', () => exists(`[data-task="${done}"][data-status="completed"] [data-action=tag]`), 60000);
  // Held after its sixth segment, the download stays running with its preview.
  const running = await add(`${media.base}/slow/hold6/long/index.m3u8`);
  await waitFor('the preview button', () => exists(`[data-task="${running}"] [data-action=preview]`), 30000);
  for (const locale of ['en', 'de', 'ja']) {
    const words = WORDS[locale];
    await useLocale(locale);
    await toDownloads();
    assert.deepEqual(await labelOf(`[data-task="${running}"] [data-action=preview]`), [words.preview, words.preview]);
    assert.deepEqual(await labelOf(`[data-task="${done}"] [data-action=tag]`), [words.tag, words.tag]);
    await click(`[data-task="${done}"] [data-action=tag]`);
    await waitFor('the colours', () => exists(`[data-task="${done}"] [data-picker=tag] [data-swatch]`));
    const swatches = await page(`return [...document.querySelectorAll('[data-task="${done}"] [data-picker=tag] [data-swatch]')].map((s) => [s.getAttribute('aria-label'), s.title])`);
    assert.deepEqual(swatches, words.swatches.map((name) => [name, name]));
    await shotInThemes(`words-card-${locale}`);
    await click(`[data-task="${done}"] [data-action=tag]`);

    await click(`[data-task="${running}"] [data-action=preview]`);
    await waitFor('the player', () => exists('[data-dialog="preview"] [data-action="play"]'));
    const player = await page(`const at = (s) => { const el = document.querySelector('[data-dialog="preview"] ' + s); return [el.getAttribute('aria-label'), el.title ?? ''] };
      return { close: at('[data-action="close"]'), seek: at('[data-seekbar]')[0], play: at('[data-action="play"]'), mute: at('[data-action="mute"]') }`);
    assert.deepEqual(player.close, [words.player.close, words.player.close]);
    assert.equal(player.seek, words.player.seek);
    assert.ok(words.player.play.includes(player.play[0]) && player.play[0] === player.play[1], JSON.stringify(player.play));
    assert.ok(words.player.mute.includes(player.mute[0]) && player.mute[0] === player.mute[1], JSON.stringify(player.mute));
    await shotInThemes(`words-preview-${locale}`);
    await click('[data-dialog="preview"] [data-action="close"]');
    await waitFor('the player closed', async () => !(await exists('[data-dialog="preview"]')));
  }
  await useLocale('en');
  media.release('hold6');
});
