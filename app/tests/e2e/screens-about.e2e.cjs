'use strict';
// The About tab of the Settings screen in the real window against the real
// back end: the version and the manual update check against a local update
// server, the extension line, the yt-dlp version (from a local signed
// manifest, and from the installed runtime when that server is gone) and
// FFmpeg installed from a local archive server; screenshots in light, dark
// and Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Desktop, waitFor } = require('./lib/harness.cjs');

const YTDLP_VERSION = '2025.11.12';
const PRODUCT_PAGE = 'https://corvalent.app/mivo';

let desktop;
let driver;
let work;
let tools; // the ffmpeg/ffprobe archives and the application-update answers
let manifests; // the yt-dlp manifest, closed for the offline case
const seen = []; // paths asked of either server
const held = new Map(); // path -> release(), for answers the test lets go of
let appUpdate = { status: 204 };

const page = (script, ...args) => driver.executeScript(script, ...args);
const text = (selector) => page('return document.querySelector(arguments[0])?.textContent.trim() ?? null', selector);
const exists = (selector) => page('return !!document.querySelector(arguments[0])', selector);
const drawn = () => driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
async function shot(name) {
  await drawn();
  return desktop.screenshot(name);
}
// A real pointer click, as a user makes it.
const press = async (selector) => (await driver.findElement({ css: selector })).click();

function run(program, args) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// A zip holding `release/bin/<name>` (mode 0755) with the bytes of the system's tool.
function toolZip(name) {
  const out = path.join(work, `${name}.zip`);
  run('/usr/bin/python3', ['-c', `
import sys, zipfile
info = zipfile.ZipInfo('release/bin/' + sys.argv[2])
info.external_attr = 0o100755 << 16
info.compress_type = zipfile.ZIP_DEFLATED
with zipfile.ZipFile(sys.argv[1], 'w') as z, open(sys.argv[3], 'rb') as f:
    z.writestr(info, f.read())
`, out, name, `/usr/bin/${name}`]);
  return fs.readFileSync(out);
}

// Answers `body` for `path`; a path marked held waits until the test releases it.
function serve(routes) {
  const server = http.createServer(async (req, res) => {
    seen.push(req.url);
    const route = routes(req.url);
    if (!route) {
      res.writeHead(404);
      res.end();
      return;
    }
    if (held.has(req.url)) await held.get(req.url).released;
    res.writeHead(route.status ?? 200, route.type ? { 'Content-Type': route.type } : {});
    res.end(route.body ?? '');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function hold(url) {
  let release;
  const released = new Promise((r) => (release = r));
  held.set(url, { released, release: () => { held.delete(url); release(); } });
  return held.get(url).release;
}

const base = (server) => `http://127.0.0.1:${server.address().port}`;

// Every visit starts afresh: the screen is entered from Downloads each time.
async function openAbout() {
  await waitFor('the sidebar', () => exists('a[href="/settings"]'));
  await page('document.querySelector(\'a[href="/"]\').click()');
  await waitFor('the Downloads screen with the core ready', () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'));
  await page('document.querySelector(\'a[href="/settings"]\').click()');
  await waitFor('the About tab button', () => exists('button[data-tab="about"]'));
  await press('button[data-tab="about"]');
  await waitFor('the About tab', () => exists('[data-about="tab"]'));
}

before(async () => {
  desktop = await Desktop.start('screens-about');
  work = path.join(desktop.root, 'work');
  fs.mkdirSync(work);

  // The yt-dlp manifest, signed with a key made for this run.
  for (const name of ['ytdlp', 'app'])
    run('minisign', ['-G', '-W', '-p', path.join(work, `${name}.pub`), '-s', path.join(work, `${name}.key`)]);
  const manifestFile = path.join(work, 'update.json');
  fs.writeFileSync(manifestFile, JSON.stringify({
    version: YTDLP_VERSION, url: 'https://127.0.0.1:9/never-fetched.zip', sha256: '0'.repeat(64), size: 1,
  }));
  run('minisign', ['-S', '-s', path.join(work, 'ytdlp.key'), '-m', manifestFile, '-x', `${manifestFile}.minisig`]);
  const manifest = fs.readFileSync(manifestFile);
  const manifestSig = fs.readFileSync(`${manifestFile}.minisig`);
  manifests = await serve((url) => ({
    '/mivo/plugins/yt-dlp/update.json': { body: manifest, type: 'application/json' },
    '/mivo/plugins/yt-dlp/update.json.minisig': { body: manifestSig },
  })[url]);

  // That version, installed: what the runtime reads without the network.
  const ytdlp = path.join(desktop.dataDir, 'python', 'lib', 'python3.11', 'site-packages', 'yt_dlp');
  fs.mkdirSync(ytdlp, { recursive: true });
  fs.writeFileSync(path.join(ytdlp, 'version.py'), `# Autogenerated by setup.py\n__version__ = '${YTDLP_VERSION}'\n`);

  const ffmpeg = toolZip('ffmpeg');
  const ffprobe = toolZip('ffprobe');
  tools = await serve((url) => {
    if (url === '/ffmpeg.zip') return { body: ffmpeg };
    if (url === '/ffprobe.zip') return { body: ffprobe };
    if (url === '/mivo/updates/linux/x86_64/latest') return appUpdate;
    return null;
  });

  // No ffmpeg on the search path, so only the one installed here counts.
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  driver = await desktop.launchApp({
    PATH: `${path.join(__dirname, 'lib', 'fakebin')}:${bin}`,
    MIVO_UPDATE_ENDPOINT: `${base(tools)}/mivo/updates/{{target}}/{{arch}}/latest`,
    MIVO_UPDATE_PUBLIC_KEY: fs.readFileSync(path.join(work, 'app.pub')).toString('base64'),
    MIVO_TEST_YTDLP_UPDATE_BASE_URL: base(manifests),
    MIVO_TEST_YTDLP_UPDATE_PUBLIC_KEY: fs.readFileSync(path.join(work, 'ytdlp.pub'), 'utf8'),
    MIVO_TEST_FFMPEG_URL: `${base(tools)}/ffmpeg.zip`,
    MIVO_TEST_FFMPEG_SHA256: sha256(ffmpeg),
    MIVO_TEST_FFPROBE_URL: `${base(tools)}/ffprobe.zip`,
    MIVO_TEST_FFPROBE_SHA256: sha256(ffprobe),
  });
  await desktop.skipExtensionSetup();
  // The start-up has made yt-dlp ready from the local manifest.
  await waitFor('yt-dlp ready at start-up', () => desktop.app.stderr.includes(`[mivo] yt-dlp: ${YTDLP_VERSION}`), 60000);
});

after(async () => {
  for (const h of [...held.values()]) h.release();
  await desktop?.stop();
  tools?.close();
  manifests?.close();
});

test('the version, the extension line and the tools as the back end tells them', async () => {
  const asked = seen.length;
  await openAbout();
  const version = (await desktop.invoke('plugin:app|version')).ok;
  assert.match(version, /^\d+\.\d+\.\d+$/);
  assert.equal(await text('[data-about="version"]'), version);
  // Built with an update signing key (the test's): the application updates itself and checks here.
  assert.equal((await desktop.invoke('plugin:app|bundle_type')).ok, 'tree');
  assert.equal(await text('[data-about="check-updates"]'), 'Check for Updates');
  assert.equal(await exists('[data-about="updates-from-system"]'), false);

  assert.equal(await text('[data-about="extension-line"]'), 'Not set up yet.');
  assert.equal(await text('[data-about="extension-setup"]'), 'Set Up');

  // Online: the version comes with the update check against the local manifest.
  await waitFor('the yt-dlp version', async () => (await text('[data-about="ytdlp-version"]')) === YTDLP_VERSION, 60000);
  assert.ok(seen.slice(asked).includes('/mivo/plugins/yt-dlp/update.json'), 'the manifest was asked for');
  assert.equal(await text('[data-about="ytdlp-ready"]'), 'Ready');

  await waitFor('the FFmpeg status', () => exists('[data-about="install-ffmpeg"]'), 60000);
  assert.equal(await text('[data-about="ffmpeg-version"]'), 'Required for merging video + audio streams.');
  assert.equal(await text('[data-about="install-ffmpeg"]'), 'Install FFmpeg');

  await page('document.documentElement.classList.remove("dark")');
  await shot('screens-about-light');
  await page('document.documentElement.classList.add("dark")');
  await shot('screens-about-dark');
  await page('document.documentElement.classList.remove("dark")');
});

test('"Check for Updates": "Checking...", then "Up to date" for 5 s, then the button again; a newer version is offered in the banner', async () => {
  await openAbout();
  appUpdate = { status: 204 };
  const release = hold('/mivo/updates/linux/x86_64/latest');
  await press('[data-about="check-updates"]');
  await waitFor('"Checking..."', async () => (await text('[data-about="check-updates"]')) === 'Checking...');
  assert.equal(await page('return document.querySelector("[data-about=check-updates]").disabled'), true);
  const releasedAt = Date.now();
  release();
  await waitFor('"Up to date"', async () => (await text('[data-about="up-to-date"]')) === 'Up to date');
  await shot('screens-about-up-to-date');
  await waitFor('the button back', () => exists('[data-about="check-updates"]'), 20000);
  // The badge is cleared 5000 ms after the answer, which came after the release.
  assert.ok(Date.now() - releasedAt >= 5000, `badge held ${Date.now() - releasedAt} ms`);
  assert.equal(await exists('[data-about="up-to-date"]'), false);

  // The offer alone is looked at; its signature is checked only when it is downloaded.
  appUpdate = {
    status: 200, type: 'application/json',
    body: JSON.stringify({ version: '99.0.0', notes: 'A newer Mivo', pub_date: '2026-12-16T00:00:00Z',
      url: `${base(tools)}/dl/none.tar.gz`, signature: Buffer.from('untrusted comment: not downloaded\n').toString('base64') }),
  };
  await press('[data-about="check-updates"]');
  await waitFor('the offer in the update banner', async () => (await text('[data-update="available"] p')) === 'New version available: 99.0.0');
  assert.equal(await exists('[data-about="up-to-date"]'), false);
  assert.equal(await text('[data-about="check-updates"]'), 'Check for Updates');
  await page('document.querySelector("[data-update=later]").click()');
  await waitFor('the banner gone', async () => !(await exists('[data-update="available"]')));
  appUpdate = { status: 204 };
});

test('"Install FFmpeg" installs from the local archives and becomes "Installed" with its version', async () => {
  await openAbout();
  await waitFor('the install button', () => exists('[data-about="install-ffmpeg"]'));
  const release = hold('/ffmpeg.zip');
  await press('[data-about="install-ffmpeg"]');
  await waitFor('"Installing…"', async () => (await text('[data-about="install-ffmpeg"]')) === 'Installing…');
  assert.equal(await page('return document.querySelector("[data-about=install-ffmpeg]").disabled'), true);
  await shot('screens-about-installing');
  release();
  await waitFor('"Installed"', async () => (await text('[data-about="ffmpeg-installed"]')) === 'Installed', 60000);
  const status = (await desktop.invoke('plugin:mivo|ffmpeg_status')).ok;
  assert.equal(status.installed, true);
  assert.ok(status.path.startsWith(desktop.dataDir), status.path);
  assert.match(status.version, /^ffmpeg version /);
  assert.equal(await text('[data-about="ffmpeg-version"]'), status.version);
  for (const tool of ['ffmpeg', 'ffprobe'])
    assert.ok(fs.existsSync(path.join(path.dirname(status.path), tool)), `${tool} installed`);
  assert.ok(seen.includes('/ffprobe.zip'));
  await shot('screens-about-ffmpeg-installed');
});

test('the footer opens the product page and its legal pages in the interface language', async () => {
  await openAbout();
  const before = desktop.opened().length;
  for (const which of ['product', 'terms', 'privacy']) await page(`document.querySelector('[data-page="${which}"]').click()`);
  await waitFor('three pages opened', () => desktop.opened().length >= before + 3);
  assert.deepEqual(new Set(desktop.opened().slice(before)), new Set([
    PRODUCT_PAGE, `${PRODUCT_PAGE}/legal/terms?lang=en`, `${PRODUCT_PAGE}/legal/privacy?lang=en`,
  ]));
});

test('offline, the yt-dlp version comes from the installed runtime instead of "Unknown"; in Japanese', async () => {
  const closed = new Promise((resolve) => manifests.close(resolve));
  manifests.closeAllConnections();
  await closed;
  const record = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'ja' }) });
  await desktop.reloadPage();
  await openAbout();
  await waitFor('Japanese texts', async () => (await text('button[data-tab="about"]')) !== 'About');
  await waitFor('the installed yt-dlp version', async () => (await text('[data-about="ytdlp-version"]')) === YTDLP_VERSION, 60000);
  assert.ok(desktop.app.stderr.includes('init_python: bundle_id=app.corvalent.mivo, resources_dir=None'));
  await page('document.documentElement.classList.remove("dark")');
  await shot('screens-about-ja-light');
  await page('document.documentElement.classList.add("dark")');
  await shot('screens-about-ja-dark');
  await page('document.documentElement.classList.remove("dark")');
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'en' }) });
});
