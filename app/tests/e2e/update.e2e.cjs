'use strict';
// Application updates in the real window: an installed tree (cmake --install)
// runs, a local update server on 127.0.0.1 offers a newer tree signed with a
// key made for this run by minisign, and the banner walks through "Update
// Now", the progress and "Restart Now" into the new version. Every bad
// download ends in "Update failed: …" with the installed tree untouched.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Desktop, Child, freePort, sleep, waitFor } = require('./lib/harness.cjs');

const BUILD = process.env.MIVO_BUILD_DIR;
const CMAKE = process.env.MIVO_CMAKE || 'cmake';
const NEXT_BINARY = process.env.MIVO_UPDATE_NEXT_BINARY;
const NEXT_VERSION = process.env.MIVO_UPDATE_TEST_VERSION;
const CURRENT_VERSION = fs.readFileSync(path.join(BUILD, 'app', 'mivo-tree'), 'utf8').trim();

let desktop;
let server;
let base;
let tree; // the installed tree the application runs from
const files = {}; // archives and signatures of this run
let scenario; // what the update server answers now
const requests = []; // {path, at}

function run(program, args, options = {}) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options }).toString();
}

function sha(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// The marker, the program and every file name of the tree, to see it unchanged.
function treeState() {
  const names = run('find', [tree, '-printf', '%P %y %s\n']).split('\n').sort().join('\n');
  return { marker: fs.readFileSync(path.join(tree, '.mivo-tree'), 'utf8'), program: sha(path.join(tree, 'bin/mivo')), names };
}

function beside() {
  return fs.readdirSync(path.dirname(tree)).sort();
}

function manifest(version, signatureText) {
  return JSON.stringify({
    version,
    notes: 'Faster downloads and a safer updater',
    pub_date: '2026-12-16T00:00:00Z',
    url: `${base}/dl/mivo-update.tar.gz`,
    signature: Buffer.from(signatureText).toString('base64'),
  });
}

function startServer() {
  server = http.createServer(async (req, res) => {
    requests.push({ path: req.url, at: Date.now() });
    if (req.url === '/mivo/updates/linux/x86_64/latest') {
      const m = scenario.manifest;
      res.writeHead(m.status, { 'Content-Type': 'application/json' });
      res.end(m.body ?? '');
      return;
    }
    if (req.url === '/dl/mivo-update.tar.gz') {
      const a = scenario.archive;
      if (a.status !== 200) {
        res.writeHead(a.status);
        res.end('no');
        return;
      }
      const bytes = fs.readFileSync(a.file);
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bytes.length });
      const end = a.cutAfter ?? bytes.length;
      // In slices with pauses, so the progress bar can be seen moving.
      const slices = a.slices ?? 1;
      const step = Math.ceil(end / slices);
      for (let at = 0; at < end; at += step) {
        res.write(bytes.subarray(at, Math.min(end, at + step)));
        if (slices > 1) await sleep(a.pause ?? 80);
      }
      if (a.cutAfter !== undefined) res.destroy();
      else res.end();
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// The application from the installed tree, under automation.
async function launchInstalled(publicKey) {
  desktop.inspectorPort = await freePort();
  desktop.app = new Child('mivo (installed)', path.join(tree, 'bin/mivo'), [], {
    env: desktop.env({
      MIVO_AUTOMATION: '1',
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${desktop.inspectorPort}`,
      MIVO_UPDATE_ENDPOINT: `${base}/mivo/updates/{{target}}/{{arch}}/latest`,
      MIVO_UPDATE_PUBLIC_KEY: publicKey,
    }),
  });
  desktop.children.push(desktop.app);
  return desktop.attachDriver();
}

const block = (name) => `[data-update="${name}"]`;

async function shownBlocks() {
  return desktop.driver.executeScript(
    `return ['available', 'downloading', 'ready', 'error'].filter((n) => document.querySelector('[data-update="' + n + '"]'))`,
  );
}

async function textOf(name) {
  return desktop.driver.executeScript(`return document.querySelector(arguments[0])?.textContent.trim() ?? null`, block(name));
}

async function click(name) {
  await desktop.driver.executeScript(`document.querySelector(arguments[0]).click()`, block(name));
}

async function lastCheckStored() {
  return desktop.driver.executeScript(`return localStorage.getItem('mivo-last-update-check')`);
}

// A fresh page: its start-up makes the silent check.
async function reload() {
  await desktop.driver.navigate().refresh();
  await desktop.waitForPage();
}

before(async () => {
  desktop = await Desktop.start('update');
  const root = desktop.root;
  tree = path.join(root, 'opt', 'mivo');
  // The installed tree must keep the test seams to be updated from this test's servers.
  run(CMAKE, ['--install', BUILD, '--prefix', tree, '--strip'], {
    env: { ...process.env, MIVO_INSTALL_FOR_UPDATE_TEST: '1' },
  });

  // The newer tree: the same layout with the newer program and marker.
  const next = path.join(root, 'next');
  fs.cpSync(tree, next, { recursive: true });
  run('strip', ['-o', path.join(next, 'bin/mivo'), NEXT_BINARY]);
  fs.writeFileSync(path.join(next, '.mivo-tree'), `${NEXT_VERSION}\n`);
  files.good = path.join(root, 'mivo-update.tar.gz');
  run('tar', ['-czf', files.good, '-C', next, '.']);
  const tampered = fs.readFileSync(files.good);
  tampered[Math.floor(tampered.length / 2)] ^= 0x40;
  files.tampered = path.join(root, 'tampered.tar.gz');
  fs.writeFileSync(files.tampered, tampered);

  const keys = path.join(root, 'keys');
  fs.mkdirSync(keys);
  for (const name of ['release', 'other'])
    run('minisign', ['-G', '-W', '-p', path.join(keys, `${name}.pub`), '-s', path.join(keys, `${name}.key`)]);
  const sign = (key, file, out) => {
    run('minisign', ['-S', '-s', path.join(keys, `${key}.key`), '-m', file, '-x', out]);
    return fs.readFileSync(out, 'utf8');
  };
  files.goodSig = sign('release', files.good, path.join(root, 'good.minisig'));
  files.otherKeySig = sign('other', files.good, path.join(root, 'other.minisig'));
  // A genuine signature of the release key, but of other bytes.
  files.wrongSig = sign('release', files.tampered, path.join(root, 'wrong.minisig'));
  files.publicKey = fs.readFileSync(path.join(keys, 'release.pub')).toString('base64');

  base = `http://127.0.0.1:${await startServer()}`;
  scenario = { manifest: { status: 204 }, archive: { status: 200, file: files.good } };
  await launchInstalled(files.publicKey);
});

after(async () => {
  await desktop?.stop();
  server?.close();
});

test('the installed tree holds the program, its launcher entry, icons and its version', () => {
  const desktopFile = fs.readFileSync(path.join(tree, 'share/applications/app.corvalent.mivo.desktop'), 'utf8');
  assert.match(desktopFile, new RegExp(`^Exec=${tree.replace(/[/.]/g, '\\$&')}/bin/mivo$`, 'm'));
  // The icon by its installed path, since no icon theme looks inside the tree.
  const icon = desktopFile.match(/^Icon=(.*)$/m)?.[1];
  assert.equal(icon, path.join(tree, 'share/icons/hicolor/256x256/apps/app.corvalent.mivo.png'));
  assert.ok(fs.existsSync(icon), icon);
  for (const size of ['32x32', '128x128', '256x256'])
    assert.ok(fs.existsSync(path.join(tree, `share/icons/hicolor/${size}/apps/app.corvalent.mivo.png`)), size);
  assert.equal(fs.readFileSync(path.join(tree, '.mivo-tree'), 'utf8').trim(), CURRENT_VERSION);
  assert.equal(CURRENT_VERSION, '2.6.1');
});

test('no update: the silent start-up check shows nothing, for 204 and for a version that is not newer', async () => {
  assert.equal((await desktop.invoke('plugin:app|version')).ok, CURRENT_VERSION);
  // The start-up check under 204 has been answered once the time is stored.
  await waitFor('the start-up check', async () => (await lastCheckStored()) !== null);
  assert.deepEqual(await shownBlocks(), []);

  scenario.manifest = { status: 200, body: manifest(CURRENT_VERSION, files.goodSig) };
  const stored = await lastCheckStored();
  await reload();
  await waitFor('the check of the same version', async () => (await lastCheckStored()) !== stored);
  assert.deepEqual(await shownBlocks(), []);
});

test('with "autoUpdateCheck" off the start-up makes no request', async () => {
  const settings = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  assert.ok(settings, 'settings readable');
  const save = async (value) => {
    const r = await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...settings, autoUpdateCheck: value }) });
    assert.equal(r.err, undefined, r.err);
  };
  // A page with the check off is watched for as long as a page with it on
  // takes to ask, and twice that, so a silent page means no request.
  await save(true);
  let before = requests.length;
  let start = Date.now();
  await reload();
  await waitFor('the start-up check with the setting on', () => requests.length > before);
  const askedAfter = requests[before].at - start;

  await save(false);
  before = requests.length;
  start = Date.now();
  await reload();
  while (Date.now() - start < Math.max(3000, 2 * askedAfter)) await sleep(100);
  assert.deepEqual(requests.slice(before), [], 'no request with "autoUpdateCheck" off');
  await save(true);
});

// What the server answers and what the banner must say; read once the
// archives and signatures exist.
const failures = [
  { name: 'tampered archive', archive: () => ({ status: 200, file: files.tampered }), sig: () => files.goodSig,
    error: /signature check failed: signature verification failed/ },
  { name: 'wrong signature', archive: () => ({ status: 200, file: files.good }), sig: () => files.wrongSig,
    error: /signature check failed: signature verification failed/ },
  { name: 'wrong key id', archive: () => ({ status: 200, file: files.good }), sig: () => files.otherKeySig,
    error: /signature check failed: signature made by another key \(key id mismatch\)/ },
  { name: 'truncated download', archive: () => ({ status: 200, file: files.good, cutAfter: 50000 }), sig: () => files.goodSig,
    error: /download failed/ },
  { name: 'server error', archive: () => ({ status: 500 }), sig: () => files.goodSig,
    error: /download failed: http status 500 Internal Server Error/ },
];

test('every bad download ends in "Update failed" and leaves the installed tree as it was', async () => {
  const untouched = treeState();
  for (const f of failures) {
    scenario.manifest = { status: 200, body: manifest(NEXT_VERSION, f.sig()) };
    scenario.archive = f.archive();
    await reload();
    await waitFor(`the offer (${f.name})`, async () => (await shownBlocks()).includes('available'));
    assert.equal(await textOf('available').then((t) => t.includes(`New version available: ${NEXT_VERSION}`)), true);
    await click('now');
    await waitFor(`the failure (${f.name})`, async () => (await shownBlocks()).includes('error'));
    const message = await textOf('message');
    assert.match(message, /^Update failed: /, f.name);
    assert.match(message, f.error, f.name);
    // The offer stays for another try.
    assert.deepEqual(await shownBlocks(), ['available', 'error'], f.name);
    assert.deepEqual(treeState(), untouched, f.name);
    assert.deepEqual(beside(), ['mivo'], `${f.name}: nothing left beside the tree`);
    if (f.name === 'wrong key id') await desktop.screenshot('update-failed');
  }
  // "Dismiss" clears the failure and the offer.
  await click('dismiss');
  await waitFor('the banner to go', async () => (await shownBlocks()).length === 0);

  // The old install still starts: a restart comes back with its version.
  await restartAndAttach();
  assert.equal((await desktop.invoke('plugin:app|version')).ok, CURRENT_VERSION);
});

async function restartAndAttach(viaButton = false) {
  const old = desktop.driver;
  await old.executeScript('window.beforeRestart = true');
  if (viaButton) desktop.fireAndForget(`document.querySelector('[data-update="restart"]').click()`);
  else desktop.fireAndForget("window.__MIVO__.invoke('plugin:process|restart')");
  await waitFor('the old page to go', () =>
    old.executeScript('return window.beforeRestart !== true').catch(() => true),
  );
  await desktop.attachDriver();
}

test('"Update Now" downloads with progress, installs, and "Restart Now" starts the new version', async () => {
  scenario.manifest = { status: 200, body: manifest(NEXT_VERSION, files.goodSig) };
  scenario.archive = { status: 200, file: files.good, slices: 20, pause: 80 };
  await reload();
  await waitFor('the offer', async () => (await shownBlocks()).includes('available'));
  assert.equal(await textOf('notes'), 'Faster downloads and a safer updater');
  await desktop.screenshot('update-offer');

  // The page's own progress channel, watched from the side: the store names
  // the first download of a page "updater://progress/1".
  await desktop.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.__progress = [];
    window.__MIVO__.listen('updater://progress/1', (e) => window.__progress.push(e.payload)).then(done);`);
  await click('now');
  const percents = new Set();
  let shot = false;
  await waitFor('the installed update', async () => {
    const blocks = await shownBlocks();
    if (blocks.includes('downloading')) {
      const p = await textOf('percent');
      percents.add(p);
      if (!shot && parseInt(p, 10) > 10 && parseInt(p, 10) < 90) {
        shot = true;
        await desktop.screenshot('update-downloading');
      }
    }
    return blocks.includes('ready');
  }, 60000, 30);
  // "Restart Now" comes only once the update is installed.
  await waitFor('the download block to go', async () => !(await shownBlocks()).includes('downloading'));
  assert.deepEqual(await shownBlocks(), ['ready']);
  assert.ok([...percents].some((p) => p !== '0%' && p !== '100%'), `progress seen: ${[...percents]}`);
  await desktop.screenshot('update-ready');

  const events = await desktop.driver.executeScript('return window.__progress');
  const size = fs.statSync(files.good).size;
  assert.deepEqual(events[0], { event: 'Started', data: { contentLength: size } });
  assert.deepEqual(events.at(-1), { event: 'Finished' });
  const chunks = events.slice(1, -1);
  assert.ok(chunks.length >= 2, `progress events: ${chunks.length}`);
  assert.ok(chunks.every((e) => e.event === 'Progress'));
  assert.equal(chunks.reduce((sum, e) => sum + e.data.chunkLength, 0), size);

  // Swapped in whole; the previous tree waits beside it.
  assert.equal(fs.readFileSync(path.join(tree, '.mivo-tree'), 'utf8').trim(), NEXT_VERSION);
  assert.equal(sha(path.join(tree, 'bin/mivo')), sha(path.join(desktop.root, 'next', 'bin/mivo')));
  assert.equal(fs.readFileSync(path.join(path.dirname(tree), '.mivo.previous', '.mivo-tree'), 'utf8').trim(), CURRENT_VERSION);

  const stored = await lastCheckStored();
  await restartAndAttach(true);
  assert.equal((await desktop.invoke('plugin:app|version')).ok, NEXT_VERSION);
  // The newest version is installed now: the start-up check offers nothing.
  await waitFor('the check of the new version', async () => (await lastCheckStored()) !== stored);
  assert.deepEqual(await shownBlocks(), []);
  const pid = (await desktop.invoke('plugin:test|pid')).ok;
  assert.equal(pid, desktop.app.proc.pid);
  assert.ok(fs.readlinkSync(`/proc/${pid}/exe`).startsWith(path.join(tree, 'bin')));
  await waitFor('the restarted page to draw', () => desktop.driver.executeScript(`return !!document.querySelector('nav a')`));
  await sleep(300);
  await desktop.screenshot('update-restarted');
});
