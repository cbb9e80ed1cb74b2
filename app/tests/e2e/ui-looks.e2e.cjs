'use strict';
// How the interface looks in the real window, measured and kept as
// screenshots: the Downloads screen with cards of every status, its preview
// player and card windows, the add-task dialog with a resolved format list,
// the yt-dlp prompt of the browser bridge, Settings → Downloads with the
// extension set up under a long path, and History; in light and dark, in
// English, German and Japanese, and the Downloads screen at the window's
// smallest size, 600 × 400.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { Desktop, waitFor, sleep } = require('./lib/harness.cjs');
const { readPng } = require('./lib/png.cjs');
const { screenHelpers } = require('./lib/screens.cjs');
const { browserRequest } = require('./lib/dialog-session.cjs');
const { makeHls, makeMixedDash, serveMedia } = require('./ui-media.cjs');
const { openExtensionSocket } = require('./lib/extension-socket.cjs');

const LOCALES = ['en', 'de', 'ja'];
const THEMES = ['light', 'dark'];

let desktop;
let driver;
let media;
let streams;
let socket;
const heard = [];
const ids = {};

const { page, exists, click, theme, toDownloads, toHistory, toSettings, useLocale, windowSize, downloadsReady } = screenHelpers(() => driver);
const add = async (url) => (await desktop.invoke('plugin:mivo|add_url_task', { url })).ok;
const cardStatus = (id) => page(`return document.querySelector('[data-task="${id}"]')?.dataset.status`);

async function shot(name) {
  await page('document.querySelector(\'[data-dialog="extension-setup"] [data-ext="skip"]\')?.click()');
  await sleep(300);
  return desktop.screenshot(`looks-${name}`);
}

// The screenshot's colour at the centre of an element.
async function colourAt(selector, file) {
  const rect = await page('const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 };', selector);
  return readPng(fs.readFileSync(file)).at(rect.x, rect.y);
}
const lightness = ([r, g, b]) => (r + g + b) / 3 / 255;

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-ui-looks-'));
  makeHls(path.join(streams, 'slow', 'long'), 24);
  makeHls(path.join(streams, 'quick'), 2);
  makeMixedDash(path.join(streams, 'dash'));
  // A stream under a DRM-style key, which the engine refuses: its card says so in the longest line.
  fs.mkdirSync(path.join(streams, 'protected'));
  fs.writeFileSync(path.join(streams, 'protected', 'index.m3u8'), fs.readFileSync(path.join(streams, 'quick', 'index.m3u8'), 'utf8')
    .replace('#EXTINF', '#EXT-X-KEY:METHOD=SAMPLE-AES,URI="key.bin"\n#EXTINF').replace(/^seg/gm, '../quick/seg'));
  media = await serveMedia(streams, { staggerMs: 200 });
  desktop = await Desktop.start('ui-looks', { tray: true });
  const site = path.join(desktop.dataDir, 'python', 'lib', 'python3.11', 'site-packages');
  fs.mkdirSync(site, { recursive: true });
  fs.cpSync('/usr/lib/python3/dist-packages/yt_dlp', path.join(site, 'yt_dlp'), { recursive: true });
  driver = await desktop.launchApp();
  await downloadsReady(30000);
  // The first start offers the browser extension: set it up, into Documents/"Mivo Extension".
  await waitFor('the extension offer', () => page('return document.querySelector("[data-dialog=extension-setup]")?.dataset.phase === "consent"'), 60000);
  await click('[data-ext="copy-extension"]');
  await waitFor('the extension set up', () => page('return document.querySelector("[data-dialog=extension-setup]")?.dataset.phase === "ready"'), 60000);
  await click('[data-ext="done"]');

  // Cards of every status: two completed, one failed, running ones with bytes and one analysing,
  // one paused and one waiting for a free place.
  ids.done = await add(`${media.base}/quick/index.m3u8`);
  ids.failed = await add(`${media.base}/nowhere/index.m3u8`);
  ids.protected = await add(`${media.base}/protected/index.m3u8`);
  await waitFor('completed and failed', async () => (await cardStatus(ids.done)) === 'completed' && (await cardStatus(ids.failed)) === 'failed' && (await cardStatus(ids.protected)) === 'failed', 60000);
  // A download from the browser, so History has an entry with a source page beside ones without;
  // before the held downloads below take every place.
  const port = (await desktop.invoke('plugin:mivo|ws_server_port')).ok;
  socket = await openExtensionSocket(desktop, port);
  socket.on('message', (data) => { try { heard.push(JSON.parse(String(data))); } catch { /* not ours */ } });
  socket.send(JSON.stringify(browserRequest('looks-page', `${media.base}/quick/index.m3u8`, { url: 'http://127.0.0.1/watch?v=1', title: 'From the browser' })));
  await waitFor('the browser prompt', () => exists('[data-dialog="consent"][data-armed="true"]'), 30000);
  await click('[data-dialog="consent"] [data-action="accept"]');
  const received = await waitFor('taskReceived', () => heard.find((m) => m.type === 'taskReceived' && m.jobId === 'looks-page'), 60000);
  await waitFor('the browser download completed', async () => (await cardStatus(received.taskId)) === 'completed', 60000);

  // A song downloaded, taken off the list with its file kept, and asked for again: the prompt for
  // the existing file, answered "Skip", leaves a card with the longest state line.
  const song = { url: `${media.base}/dash/manifest.mpd`, metaJson: JSON.stringify({ audio_only: true }) };
  const first = (await desktop.invoke('plugin:mivo|add_url_task', song)).ok;
  await waitFor('the song downloaded', async () => (await cardStatus(first)) === 'completed', 90000);
  await click(`[data-task="${first}"] [data-action=remove]`);
  await click('[data-dialog="remove"] [data-action="confirm-remove"]');
  await waitFor('the song off the list', async () => !(await cardStatus(first)));
  ids.skipped = (await desktop.invoke('plugin:mivo|add_url_task', song)).ok;
  await waitFor('the prompt for the existing file', () => exists('[data-dialog="consent"][data-request="file_exists"][data-armed="true"]'), 90000);
  for (const name of THEMES) {
    await theme(name);
    await shot(`consent-file-exists-en-${name}`);
  }
  await theme('light');
  await click('[data-dialog="consent"] [data-action="reject"]');
  await waitFor('the skipped card', async () => (await cardStatus(ids.skipped)) === 'failed', 60000);

  ids.paused = await add(`${media.base}/slow/look-hold3/long/index.m3u8`);
  await waitFor('a download to pause', async () => (await cardStatus(ids.paused)) === 'running', 30000);
  await click(`[data-task="${ids.paused}"] [data-action=pause]`);
  await waitFor('paused', async () => (await cardStatus(ids.paused)) === 'paused');
  ids.running = await add(`${media.base}/slow/look-hold12/long/index.m3u8`);
  ids.analysing = await add(`${media.base}/slow/held/long/index.m3u8`);
  ids.second = await add(`${media.base}/slow/look-hold10/long/index.m3u8`);
  ids.waiting = await add(`${media.base}/slow/look-hold4/long/index.m3u8`);
  await waitFor('the preview button', () => exists(`[data-task="${ids.running}"] [data-action=preview]`), 30000);
  await waitFor('a waiting card', async () => (await cardStatus(ids.waiting)) === 'pending');
});

after(async () => {
  await new Promise((resolve) => { if (!socket) return resolve(); socket.once('close', resolve); socket.close(); setTimeout(resolve, 2000); });
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

// Where an element's text breaks into lines: at each break, the text around it with "|" where the
// line ends (a blank at a line's end takes no room, so it shows as the text between the two).
const breaksOf = (selector) => page(`const el = document.querySelector(arguments[0]);
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let text = '';
  const chars = [];
  for (let node; (node = walker.nextNode()); text += node.data)
    for (let i = 0; i < node.length; i++) {
      const range = document.createRange(); range.setStart(node, i); range.setEnd(node, i + 1);
      const rect = [...range.getClientRects()].find((r) => r.width > 0);
      if (rect) chars.push({ at: text.length + i, top: Math.round(rect.top) });
    }
  const breaks = [];
  for (let i = 1; i < chars.length; i++)
    if (chars[i].top > chars[i - 1].top + 2) breaks.push(text.slice(chars[i - 1].at, chars[i - 1].at + 1) + '|' + text.slice(chars[i - 1].at + 1, chars[i].at + 1));
  return breaks;`, selector);
const lineCount = (selector) => page(`const el = document.querySelector(arguments[0]); const range = document.createRange(); range.selectNodeContents(el);
  return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;`, selector);

for (const locale of LOCALES) {
  test(`every screen in ${locale}, light and dark`, async () => {
    await windowSize(1000, 700);
    await useLocale(locale);

    // Downloads, with the cards' windows and the preview player.
    await toDownloads();
    for (const name of THEMES) {
      await theme(name);
      await shot(`downloads-${locale}-${name}`);
      // The end of the list: the failed and completed cards.
      await page('const list = document.querySelector("[data-list=tasks]"); list.scrollTop = list.scrollHeight;');
      await shot(`downloads-end-${locale}-${name}`);
      await page('document.querySelector("[data-list=tasks]").scrollTop = 0');
      await sleep(200);
      await click(`[data-task="${ids.running}"] [data-action=preview]`);
      await waitFor('the preview player', () => exists('[data-dialog="preview"]'));
      assert.notEqual((await page('return document.querySelector("[data-dialog=preview] h2").textContent')).trim(), '', 'the player has a title');
      await shot(`preview-${locale}-${name}`);
      await click('[data-dialog="preview"] [data-action="close"]');
      await waitFor('the player closed', async () => !(await exists('[data-dialog="preview"]')));
      await click(`[data-task="${ids.failed}"] [data-action=error-details]`);
      await shot(`error-details-${locale}-${name}`);
      await click('[data-dialog="error"] [data-action="close"]');
      await click(`[data-task="${ids.done}"] [data-action=remove]`);
      const file = await shot(`remove-${locale}-${name}`);
      if (name === 'dark') assert.ok(lightness(await colourAt('[data-dialog="remove"] [data-field="delete-files"]', file)) < 0.5, 'an unchecked box is dark in the dark theme');
      await page('[...document.querySelectorAll("[data-dialog=remove] button")].find((b) => !b.dataset.action).click()');
    }

    // The add-task dialog with the formats of a page that yt-dlp resolved.
    await click('[data-action="add"]');
    await (await driver.findElement(By.css('[data-dialog="add-task"] [data-field="url"]'))).sendKeys(`${media.base}/dash/manifest.mpd`);
    await click('[data-dialog="add-task"] [data-toggle="advanced"]');
    await waitFor('the resolved formats', () => exists('[data-dialog="add-task"] [data-list="video"] [data-format-id]'), 90000);
    // Rows keep their columns: the extension and the size of every row start at the same place.
    const columns = await page(`return [...document.querySelectorAll('[data-dialog="add-task"] [data-list="video"] [data-format-id]')].map((row) => {
      const cell = (match) => [...row.querySelectorAll('span')].find((s) => s.children.length === 0 && match.test(s.textContent.trim()));
      const codec = row.querySelector('[data-column="codec"] > span');
      return { native: row.querySelector('[data-badge="native"]') !== null, codecCut: codec.scrollWidth > codec.clientWidth,
        ext: Math.round(cell(/^(mp4|webm)$/).getBoundingClientRect().left),
        size: Math.round(cell(/(KB|MB|GB|—)$/).getBoundingClientRect().right) };
    })`);
    assert.deepEqual([...new Set(columns.map((c) => c.native))].sort(), [false, true], JSON.stringify(columns));
    assert.deepEqual(columns.filter((c) => c.codecCut), [], 'the badge leaves every codec whole');
    assert.equal(new Set(columns.map((c) => c.ext)).size, 1, `extension columns: ${JSON.stringify(columns)}`);
    assert.equal(new Set(columns.map((c) => c.size)).size, 1, `size columns: ${JSON.stringify(columns)}`);
    for (const name of THEMES) {
      await theme(name);
      const file = await shot(`add-task-${locale}-${name}`);
      if (name === 'dark') {
        assert.ok(lightness(await colourAt('[data-dialog="add-task"] [data-mode="audio"]', file)) < 0.5, 'an unchecked radio is dark in the dark theme');
        assert.ok(lightness(await colourAt('[data-dialog="add-task"] [data-filter="native"]', file)) < 0.5, 'an unchecked box is dark in the dark theme');
      }
    }
    await click('[data-dialog="add-task"] footer .btn-secondary');

    // Settings → Downloads: the extension's folder breaks only after a separator, its heading keeps one line.
    await toSettings('downloads');
    await waitFor('the extension path', () => page('return document.querySelector("[data-extension-status]").textContent.includes("Mivo Extension")'));
    assert.ok(await page('const tabs = document.querySelector("[role=tablist]"); return tabs.offsetWidth === tabs.clientWidth && tabs.offsetHeight - tabs.clientHeight <= 1'), 'the tab row has no scroll bar of its own');
    for (const name of THEMES) {
      await theme(name);
      await shot(`settings-downloads-${locale}-${name}`);
    }

    // History: each action in its column whether or not a row has a source page.
    await toHistory();
    const actions = await page(`return [...document.querySelectorAll('[data-entry]')].map((e) => ({ page: !!e.querySelector('[data-action=open-page]'),
      file: Math.round(e.querySelector('[data-action=open-file]').getBoundingClientRect().left),
      url: Math.round(e.querySelector('[data-action=open-url]').getBoundingClientRect().left) }))`);
    assert.deepEqual([...new Set(actions.map((a) => a.page))].sort(), [false, true], JSON.stringify(actions));
    assert.equal(new Set(actions.map((a) => a.file)).size, 1, `Open File columns: ${JSON.stringify(actions)}`);
    assert.equal(new Set(actions.map((a) => a.url)).size, 1, `Open URL columns: ${JSON.stringify(actions)}`);
    for (const name of THEMES) {
      await theme(name);
      await shot(`history-${locale}-${name}`);
    }

    // The browser's yt-dlp prompt, with its resolved formats.
    await toDownloads();
    const job = `looks-ytdlp-${locale}`;
    socket.send(JSON.stringify(browserRequest(job, `${media.base}/dash/manifest.mpd`, { url: `${media.base}/dash/manifest.mpd`, title: 'Page with formats' })));
    await waitFor('the yt-dlp prompt', () => exists('[data-dialog="consent"][data-armed="true"] [data-mode="audio"]'), 30000);
    await click('[data-dialog="consent"] [data-toggle="advanced"]');
    await waitFor('the prompt\'s formats', () => exists('[data-dialog="consent"] [data-list="video"] [data-format-id]'), 90000);
    assert.equal(await lineCount('[data-dialog="consent"] [data-field="folder"] + button'), 1, 'Browse keeps one line');
    for (const name of THEMES) {
      await theme(name);
      const file = await shot(`consent-ytdlp-${locale}-${name}`);
      if (name === 'dark') assert.ok(lightness(await colourAt('[data-dialog="consent"] [data-mode="audio"]', file)) < 0.5, 'an unchecked radio is dark in the dark theme');
    }
    await click('[data-dialog="consent"] [data-action="reject"]');
    await waitFor('the prompt answered', async () => !(await exists('[data-dialog="consent"]')));
    await theme('light');
  });
}

test('Settings → Downloads in German at the smallest window: the folder breaks at separators, the heading on one line', async () => {
  await windowSize(600, 400);
  await useLocale('de');
  await toSettings('downloads');
  await waitFor('the extension path', () => page('return document.querySelector("[data-extension-status]").textContent.includes("Mivo Extension")'));
  const breaks = await breaksOf('[data-extension-status]');
  assert.ok(breaks.length > 0, 'the long path wraps in a narrow window');
  // A line ends after a separator or at a blank, never inside a name.
  for (const at of breaks) assert.match(at, /^\/\||^.\| +.$/, `a break inside a word: ${breaks.join(', ')}`);
  assert.equal(await lineCount('[data-extension-block] h2'), 1, 'the heading keeps one line');
  const inside = await page(`const block = document.querySelector('[data-extension-block]').getBoundingClientRect();
    return [...document.querySelectorAll('[data-extension-block] button')].every((b) => { const r = b.getBoundingClientRect(); return r.left >= block.left - 1 && r.right <= block.right + 1; })`);
  assert.ok(inside, 'the buttons stay inside the block');
  assert.ok(await page('const b = document.querySelector("[data-settings-body]"); return b.scrollWidth <= b.clientWidth + 1'), 'the settings do not run off sideways');
  for (const name of THEMES) {
    await theme(name);
    await shot(`settings-downloads-600x400-de-${name}`);
  }
  await theme('light');
});

for (const locale of LOCALES) {
  test(`the Downloads screen at 600 × 400 in ${locale}: everything visible`, async () => {
    await windowSize(600, 400);
    await useLocale(locale);
    await toDownloads();
    // Every card, each brought into view in turn (the list draws the cards near the view only).
    const cards = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const box = (el) => el.getBoundingClientRect();
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      (async () => {
        const seen = new Map();
        const list = document.querySelector('[data-list=tasks]');
        for (let top = 0; ; top += list.clientHeight / 2) {
          list.scrollTop = top;
          await frame();
          for (const c of document.querySelectorAll('[data-task]')) {
            if (seen.has(c.dataset.task) || box(c).top < box(list).top || box(c).bottom > box(list).bottom) continue;
            const bar = c.querySelector('[data-bar]').parentElement;
            const state = c.querySelector('[data-state]');
            seen.set(c.dataset.task, { status: c.dataset.status, line: state.textContent.replace(/\\s+/g, ' ').trim(),
              inside: box(bar).bottom <= box(c).bottom - 4 && box(bar).top >= box(c).top,
              stateLines: Math.round(box(state).height / parseFloat(getComputedStyle(state).lineHeight)) });
          }
          if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
        }
        list.scrollTop = 0;
        await frame();
        done([...seen.values()]);
      })();`);
    const layout = await page(`const box = (el) => el.getBoundingClientRect();
      const header = document.querySelector('[data-screen=downloads] header');
      const add = document.querySelector('[data-action=add]');
      const footer = document.querySelector('[data-footer]');
      const speed = document.querySelector('[data-total-speed]');
      const last = document.createRange(); const textNodes = [];
      for (const w = document.createTreeWalker(speed, NodeFilter.SHOW_TEXT); w.nextNode(); ) textNodes.push(w.currentNode);
      const end = textNodes.filter((n) => n.length > 0).pop();
      last.setStart(end, end.length - 1); last.setEnd(end, end.length);
      return { innerWidth, speedText: speed.innerText, speedShown: last.getBoundingClientRect().right <= Math.min(box(speed).right, box(footer).right) + 0.5, add: { right: box(add).right, clipped: add.scrollWidth > add.clientWidth + 1 }, header: box(header).right,
        footerLines: Math.max(new Set([...footer.children].map((c) => Math.round(box(c).top))).size,
          ...[...footer.children].map((c) => Math.round(box(c).height / parseFloat(getComputedStyle(c).lineHeight)))), footerOverflow: footer.scrollHeight > footer.clientHeight + 1 };`);
    layout.cards = cards;
    const shown = JSON.stringify(layout);
    assert.ok(layout.add.right <= Math.min(layout.header, layout.innerWidth) + 0.5 && !layout.add.clipped, `the Download button is clipped: ${shown}`);
    assert.ok(layout.cards.length >= 8, shown);
    for (const card of layout.cards) {
      assert.ok(card.inside, `a card's progress bar left its card: ${shown}`);
      assert.equal(card.stateLines, 1, `a card's state line wrapped: ${shown}`);
    }
    assert.equal(layout.footerLines, 1, `the footer wrapped: ${shown}`);
    assert.equal(layout.footerOverflow, false, `the footer overflows: ${shown}`);
    assert.ok(layout.speedShown, `the total speed is cut off: ${shown}`);
    assert.match(layout.speedText, /\S\s+\d/, 'a blank between the total speed\'s label and its value');
    for (const name of THEMES) {
      await theme(name);
      await shot(`downloads-600x400-${locale}-${name}`);
    }
    await theme('light');
  });
}
