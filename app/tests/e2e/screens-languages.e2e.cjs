'use strict';
// The interface in the languages whose scripts a Latin face does not hold —
// Hindi, Korean, Simplified and Traditional Chinese, Japanese — in the real
// window: the Downloads screen with tasks, a browser download's consent
// prompt and the Settings screen, light and dark, kept as screenshots. Each
// language's text is drawn by the face the interface names for it (not by
// an empty box or another language's face), and that face has a bold weight.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { openExtensionSocket } = require('./lib/extension-socket.cjs');
const { Desktop, waitFor, sleep } = require('./lib/harness.cjs');
const { makeHls, serveMedia } = require('./ui-media.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

// Locale, the fontconfig language, the face that must draw it, and a text of that script alone.
const LANGUAGES = [
  ['hi', 'hi', 'Noto Sans Devanagari UI', 'डाउनलोड सेटिंग्स'],
  ['ko', 'ko', 'Noto Sans CJK KR', '다운로드 설정'],
  ['zh-CN', 'zh-cn', 'Noto Sans CJK SC', '下载设置简体'],
  ['zh-TW', 'zh-tw', 'Noto Sans CJK TC', '下載設定繁體'],
  ['ja', 'ja', 'Noto Sans CJK JP', 'ダウンロード設定'],
];

let desktop;
let driver;
let media;
let streams;
let socket;

const { page, exists, downloadsReady, toSettings, toDownloads } = screenHelpers(() => driver, () => desktop);

async function shots(name) {
  for (const theme of ['light', 'dark']) {
    await page(`document.documentElement.classList.toggle("dark", ${theme === 'dark'})`);
    await sleep(300);
    await desktop.screenshot(`screens-languages-${name}-${theme}`);
  }
  await page('document.documentElement.classList.remove("dark")');
}

// Reloads on the Downloads screen: a reload reloads the address of that moment, and the link to
// Downloads that the case before followed changes it only once the router has loaded the screen.
// A reload before then brought back Settings, where no card ever comes.
async function showLocale(locale) {
  await toDownloads();
  const record = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale }) });
  await desktop.reloadPage();
  await waitFor(`the page in ${locale}`, () => page('return document.documentElement.lang === arguments[0] && !!document.querySelector("[data-task]")', locale), 30000);
}

before(async () => {
  streams = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-languages-'));
  makeHls(path.join(streams, 'hls'), 2);
  media = await serveMedia(streams);
  desktop = await Desktop.start('screens-languages');
  driver = await desktop.launchApp();
  await downloadsReady(60000);
  await desktop.skipExtensionSetup();
  // A finished download and a failed one, so the cards show their words.
  const done = (await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/hls/index.m3u8` })).ok;
  await desktop.invoke('plugin:mivo|add_url_task', { url: `${media.base}/missing/index.m3u8` });
  await waitFor('the finished card', () => page('return document.querySelector(`[data-task="${arguments[0]}"]`)?.dataset.status === "completed"', done), 60000);
  const port = await waitFor('the browser bridge', async () => (await desktop.invoke('plugin:mivo|ws_server_port')).ok, 30000);
  socket = await openExtensionSocket(desktop, port);
});

after(async () => {
  socket?.close();
  await desktop?.stop();
  await media?.close();
  if (streams) fs.rmSync(streams, { recursive: true, force: true });
});

test('the set-up installs a face with regular and bold for each of these languages, and the interface names it', () => {
  const css = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'ui', 'src', 'app.css'), 'utf8');
  for (const [locale, fcLang, face] of LANGUAGES) {
    assert.ok(css.includes(`'${face}'`), `app.css names ${face} for ${locale}`);
    const styles = execFileSync('fc-list', [`:lang=${fcLang}:family=${face}`, 'style']).toString();
    assert.match(styles, /Regular/, `${face} regular for ${locale} (fonts: scripts/setup.sh)`);
    assert.match(styles, /Bold/, `${face} bold for ${locale}`);
  }
});

for (const [locale, , face, sample] of LANGUAGES) {
  test(`${locale}: its own face draws its script, regular and bold; Downloads, a consent prompt and Settings`, async () => {
    await showLocale(locale);
    // The page's font stack draws the sample exactly as the language's face alone does, in both
    // weights: no face before it in the stack (nor the system's fallback behind a generic family)
    // draws it instead. That the face holds the script, in both weights, the first test saw.
    const drawn = await page(`const [sample, face] = arguments;
      const family = getComputedStyle(document.body).fontFamily;
      const ink = (font) => {
        const c = document.createElement('canvas');
        c.width = 480; c.height = 64;
        const g = c.getContext('2d');
        g.font = font; g.fillStyle = '#000'; g.fillText(sample, 4, 46);
        return Array.from(g.getImageData(0, 0, c.width, c.height).data.filter((_, i) => i % 4 === 3));
      };
      const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
      const page400 = ink('400 32px ' + family), page700 = ink('700 32px ' + family);
      return { family,
        regular: same(page400, ink('400 32px "' + face + '"')),
        bold: same(page700, ink('700 32px "' + face + '"')),
        heavier: page700.reduce((a, v) => a + v, 0) > page400.reduce((a, v) => a + v, 0) };`, sample, face);
    assert.ok(drawn.family.indexOf(face) >= 0, drawn.family);
    assert.deepEqual({ regular: drawn.regular, bold: drawn.bold, heavier: drawn.heavier },
      { regular: true, bold: true, heavier: true }, drawn.family);
    await shots(`${locale}-downloads`);

    socket.send(JSON.stringify({ type: 'request', id: `job-${locale}`,
      data: { request: { url: `${media.base}/hls/index.m3u8`, requestHeaders: [] }, tab: { url: 'http://127.0.0.1/watch', title: sample } } }));
    await waitFor('the consent prompt', () => exists('[data-dialog="consent"][data-request="browser_download_confirm"]'), 30000);
    await shots(`${locale}-consent`);
    await page('document.querySelector(\'[data-dialog="consent"] [data-action="reject"]\').click()');
    await waitFor('the prompt closed', async () => !(await exists('[data-dialog="consent"]')));

    await toSettings();
    await shots(`${locale}-settings`);
  });
}
