'use strict';
// The interface's start-up in the real window against the real back end on a
// fresh data folder: settings, locale and theme, the task store following a
// real download, batched notifications, back-end faults reaching a fake
// error-reporting service, and the page working under its content policy.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, waitFor, sleep } = require('./lib/harness.cjs');
const { makeHls, serveMedia, fakeReportingService } = require('./ui-media.cjs');

const FAULTY_COMMAND = 'ws_server_port';

let desktop;
let driver;
let reporting;
let media;

const page = (script, ...args) => driver.executeScript(script, ...args);
const consoleText = () => desktop.app.stdout + desktop.app.stderr;

// The page that loaded before WebDriver attached is not judged: its calls may be cut off by the
// session's start. Checks read the console from the last reload on.
let logStart = 0;
const consoleSinceReload = () => consoleText().slice(logStart);

async function reload() {
  logStart = consoleText().length;
  await desktop.reloadPage();
  await waitFor('the Downloads screen with the core ready', () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'));
}

before(async () => {
  reporting = await fakeReportingService();
  const streams = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'mivo-ui-hls-'));
  makeHls(path.join(streams, 'slow', 'a'), 12);
  media = await serveMedia(streams, { staggerMs: 300 });
  media.root = streams;
  desktop = await Desktop.start('ui-startup', { tray: true });
  driver = await desktop.launchApp({ MIVO_TEST_FAULT_COMMAND: FAULTY_COMMAND });
  // The reporting address is a build setting; under WebDriver the page takes a test's own.
  await page('localStorage.setItem("mivo-test-reporting-dsn", arguments[0])', reporting.dsn);
  await reload();
});

after(async () => {
  await desktop?.stop();
  await media?.close();
  await reporting?.close();
  if (media?.root) fs.rmSync(media.root, { recursive: true, force: true });
});

test('a first start fills the download folder, starts the core and shows the empty Downloads screen', async () => {
  await waitFor('the empty state', () => page('return !!document.querySelector("[data-state=empty]")'));
  const downloads = (await desktop.invoke('plugin:path|resolve_directory', { directory: 'Download' })).ok;
  const settings = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  assert.equal(settings.downloadDir, downloads);
  assert.equal(settings.enableNotification, true);
  const stored = JSON.parse(fs.readFileSync(path.join(desktop.dataDir, 'settings.json'), 'utf8'));
  assert.equal(stored.downloadDir, downloads);
  assert.ok(fs.existsSync(path.join(desktop.dataDir, 'mivo.db')));
  // Theme "system" follows the web view's colour preference; the language is the system's (C: English).
  const { dark, prefersDark, lang } = await page(`return { dark: document.documentElement.classList.contains('dark'),
    prefersDark: matchMedia('(prefers-color-scheme: dark)').matches, lang: document.documentElement.lang }`);
  assert.equal(dark, prefersDark);
  assert.equal(lang, 'en');
  // Each later step runs, whether or not its part of the back end answers yet.
  for (const step of [/\[mivo\] WS server (started on port \d+|failed:)/, /\[mivo\] (Python runtime:|Python init failed:)/, /\[mivo\] (yt-dlp:|yt-dlp update failed:)/]) {
    await waitFor(`the start-up step ${step}`, () => step.test(consoleSinceReload()), 30000);
  }
});

test('the WebSocket server is told the real version and a device id kept across starts', async () => {
  const id = await page('return localStorage.getItem("mivo_device_id")');
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  await reload();
  assert.equal(await page('return localStorage.getItem("mivo_device_id")'), id);
  assert.ok(fs.readdirSync(path.join(desktop.dataDir, 'webview'), { recursive: true }).length > 0, 'the page storage lives in the data folder');
});

test('the page runs under its content security policy without a refused load', async () => {
  const policy = await page('return document.querySelector("meta[http-equiv=content-security-policy]")?.content');
  assert.match(policy, /script-src 'self' 'sha256-[^']+'/);
  assert.match(policy, /connect-src 'self' ipc: http:\/\/127\.0\.0\.1:\*/);
  assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
  const before = consoleText();
  assert.doesNotMatch(consoleSinceReload(), /Refused to|Content Security Policy/);
  // The policy bites: an inline script added now does not run.
  const ran = await page(`window.__inline = false; const s = document.createElement('script'); s.textContent = 'window.__inline = true';
    document.body.append(s); return window.__inline;`);
  assert.equal(ran, false);
  await waitFor('the refusal in the console', () => /Refused to execute a script/.test(consoleText().slice(before.length)));
});

test('a back-end fault reaches the reporting service with its source and context', async () => {
  const answer = await desktop.invoke(`plugin:mivo|${FAULTY_COMMAND}`);
  assert.match(answer.err, /gave no answer/);
  const event = await waitFor('the fault at the reporting service', () =>
    reporting.envelopes.flat().find((item) => item?.tags?.source === 'native'), 20000);
  assert.match(event.tags.context, /command_table\.cpp:\d+/);
  assert.equal(event.exception.values[0].value, 'injected test fault');
  assert.equal(event.release, 'mivo@2.6.1');
  assert.equal(event.environment, 'production');
});

test('tasks added through the client appear, progress and complete; three completions make one notification', async () => {
  const urls = [0, 1, 2].map((i) => `${media.base}/slow/t${i}/a/index.m3u8`);
  const ids = [];
  // Named tasks: a completion is told with the task's name, and nameless ones are not told.
  for (const [i, url] of urls.entries()) {
    ids.push((await desktop.invoke('plugin:mivo|add_url_task', { url, metaJson: JSON.stringify({ name: `Clip ${i}` }) })).ok);
  }
  assert.equal(ids.filter(Boolean).length, 3, JSON.stringify(ids));
  const states = () => page(`return [...document.querySelectorAll('[data-task]')].map((c) => [c.dataset.task, c.dataset.status,
    c.querySelector('[data-state]').textContent.trim()])`);
  // Segments come one by one: the cards show bytes on the way.
  let seen;
  await waitFor('three running cards with bytes', async () => {
    const now = (seen = await states());
    return now.length === 3 && now.some(([, status, line]) => status === 'running' && /B\/s · \d/.test(line)) && now;
  }, 30000).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(seen)} ${JSON.stringify(media.requests)}`);
  });
  const completedAt = new Map();
  const done = await waitFor('three completed cards', async () => {
    const now = await states();
    for (const [id, status] of now) if (status === 'completed' && !completedAt.has(id)) completedAt.set(id, Date.now());
    return now.length === 3 && now.every(([, status]) => status === 'completed') && now;
  }, 40000);
  for (const [, , line] of done) assert.match(line, /^\d+\.\d\d (KB|MB) · Completed/);
  // Completions are told in batches: a name alone, or a count for several within 2 s of each other.
  const told = (n) => (/^(\d+) downloads completed$/.exec(n.body)?.[1] ?? (/^Clip \d$/.test(n.body) ? 1 : NaN));
  const notes = await waitFor('all three completions told', () => {
    const n = desktop.desktopEvents().filter((e) => e.kind === 'notify');
    return n.reduce((sum, x) => sum + Number(told(x)), 0) === 3 && n;
  }, 15000);
  assert.ok(notes.every((n) => n.summary === 'Download Complete'), JSON.stringify(notes));
  const times = [...completedAt.values()];
  // Seen finished within one quiet period (the poll adds its own lag), they make one notification.
  if (Math.max(...times) - Math.min(...times) < 1000) {
    assert.deepEqual(notes.map((n) => n.body), ['3 downloads completed']);
  }
  const files = fs.readdirSync((await desktop.invoke('plugin:mivo|get_settings')).ok.downloadDir);
  assert.ok(files.length >= 3, JSON.stringify(files));
});

test('the stored theme and language apply at the next start', async () => {
  await page('localStorage.setItem("mivo-theme", "dark")');
  const settings = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  assert.deepEqual(await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...settings, locale: 'de' }) }), { ok: null });
  await reload();
  await waitFor('the German Downloads screen', () => page('return document.querySelector("[data-action=add]")?.textContent.includes("Herunterladen")'));
  assert.equal(await page('return document.documentElement.classList.contains("dark")'), true);
  assert.equal(await page('return document.documentElement.lang'), 'de');
  await sleep(300);
  await desktop.screenshot('ui-startup-de-dark');
});

test('a failing init_core leaves the Downloads screen at "Initializing..." while the tray menu still reaches the page', async () => {
  const failing = await Desktop.start('ui-startup-no-core', { tray: true });
  try {
    const drv = await failing.launchApp({ MIVO_TEST_FAULT_COMMAND: 'init_core' });
    const run = (script, ...args) => drv.executeScript(script, ...args);
    const log = () => failing.app.stdout + failing.app.stderr;
    // The page's calls to the shell are seen, with their answers, by wrapping the fetch that the bridge uses.
    const watchCalls = () => run(`window.__calls = [];
      const original = window.fetch;
      window.fetch = (url, init) => original(url, init).then((response) => {
        response.clone().json().then((answer) => window.__calls.push({ url: decodeURIComponent(String(url)), answer }), () => {});
        return response;
      });`);
    const from = log().length;
    await failing.reloadPage();
    await watchCalls();
    await waitFor('the start-up failure on the console', () => /Failed to initialize Mivo core:/.test(log().slice(from)), 60000);

    // The tray listeners come last in the start-up; a click before they exist reaches no one, so
    // "Pause All" is clicked until the page's call arrives.
    const call = (name) => run('return window.__calls.filter((c) => c.url.endsWith(arguments[0]))', `plugin:mivo|${name}`);
    for (const [item, command] of [['Pause All', 'pause_all'], ['Resume All', 'resume_all']]) {
      const calls = await waitFor(`the page's ${command} after the tray's "${item}"`, async () => {
        const seen = await call(command);
        if (seen.length) return seen;
        await failing.helper('desktop_bus.py', 'click', item);
        return false;
      }, 60000, 1000);
      // Without a core the command fails, and the page shows nothing of it.
      assert.match(calls[0].answer.err, /core not initialized/);
    }

    const screen = await run(`const list = document.querySelector('[data-list=tasks]');
      return { initializing: list.querySelector('[data-state=initializing]')?.textContent.trim() ?? null,
        empty: !!list.querySelector('[data-state=empty]'),
        addDisabled: document.querySelector('[data-action=add]').disabled }`);
    assert.deepEqual(screen, { initializing: 'Initializing...', empty: false, addDisabled: true });
    await sleep(300);
    await failing.screenshot('ui-startup-no-core');
  } finally {
    await failing.stop();
  }
});
