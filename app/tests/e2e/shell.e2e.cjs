'use strict';
// The window, the embedded page, IPC and the permission set, the asset
// scheme and navigation, on the real application driven through WebDriver.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { Desktop, waitFor, sleep } = require('./lib/harness.cjs');

const REAL_UI = process.env.MIVO_E2E_REAL_UI === '1';
const COMMAND_LAYER = process.env.MIVO_E2E_COMMAND_LAYER === '1';
const ICON = path.join(__dirname, '..', '..', 'icons', '32x32.png');

const FAULTY_COMMAND = 'ws_server_port';

let desktop;
let driver;
let server;
let serverUrl;

before(async () => {
  // A web page of another origin, on this machine.
  server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>foreign</title><p id="foreign">a page that is not the application</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  serverUrl = `http://127.0.0.1:${server.address().port}`;
  desktop = await Desktop.start('shell');
  // One command of the command layer throws, to show the fault report.
  driver = await desktop.launchApp({ MIVO_TEST_FAULT_COMMAND: FAULTY_COMMAND });
});

after(async () => {
  await desktop?.stop();
  server?.close();
});

function windowInfo() {
  return desktop.helper('x11_window.py', 'info', 'Mivo 2').then(JSON.parse);
}

async function gotoApp(route) {
  await driver.get(`mivo://localhost${route}`);
  await desktop.waitForPage();
}

test('the window "Mivo 2" opens at 1000 x 700 showing the embedded page', async () => {
  const info = await windowInfo();
  assert.equal(info.mapped, true);
  assert.deepEqual([info.width, info.height], [1000, 700]);
  assert.equal(await driver.getCurrentUrl(), 'mivo://localhost/');
  if (!REAL_UI) {
    assert.equal(await driver.executeScript('return document.documentElement.dataset.shellPlaceholder'), 'ready');
    assert.match(await driver.findElement(By.id('shell-route')).getText(), /Route: \/$/);
  }
  // The interface renders after its modules load; the screenshot wants it drawn.
  await waitFor('the page drawn', () => driver.executeScript('return document.body.innerText.trim().length > 0'));
  await sleep(300);
  const shot = await desktop.screenshot('main-window');
  assert.ok(fs.statSync(shot).size > 1000);
});

test('the window cannot be made smaller than 600 x 400', async () => {
  const sizeOf = (info) => [info.width, info.height].join(' x ');
  await driver.manage().window().setRect({ width: 300, height: 200 });
  // The X server reports the new size once the request has been applied.
  const info = await waitFor('the window to take its smallest size', async () => {
    const now = await windowInfo();
    return sizeOf(now) !== '1000 x 700' && now;
  });
  assert.ok(info.width >= 600 && info.height >= 400, JSON.stringify(info));
  await driver.manage().window().setRect({ width: 1000, height: 700 });
  await waitFor('the window back at 1000 x 700', async () => sizeOf(await windowInfo()) === '1000 x 700');
});

test('scripts are served as text/javascript, straight from the embedded table', async () => {
  const answer = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const el = document.querySelector('script[type=module][src], link[rel=modulepreload]');
      const src = el.getAttribute('src') || el.getAttribute('href');
      const response = await fetch(src);
      const body = await response.text();
      return { src, type: response.headers.get('content-type'), length: body.length };
    })().then(done, (e) => done({ error: String(e) }));`);
  assert.equal(answer.type, 'text/javascript', JSON.stringify(answer));
  assert.ok(answer.length > 0);
});

test('a reload on a route of the interface serves the entry document', async () => {
  for (const route of ['/history', '/history/']) {
    await gotoApp(route);
    // The interface's router may drop the trailing "/" of a route.
    assert.equal(new URL(await driver.getCurrentUrl()).pathname.replace(/\/$/, ''), '/history');
    if (REAL_UI) {
      await waitFor('the History screen', () => driver.executeScript('return document.body.innerText.includes("History")'));
    } else {
      assert.equal(await driver.findElement(By.id('shell-route')).getText(), `Route: ${route}`);
    }
  }
  await gotoApp('/');
});

test('an unknown path shows the error page', { skip: !REAL_UI && 'the interface is not part of this build' }, async () => {
  await gotoApp('/no/such/page');
  await waitFor('the error page', () => driver.executeScript('return document.body.innerText.includes("404")'));
  await gotoApp('/');
});

test('commands answer with their value or their failure text', async () => {
  const cases = [
    ['plugin:test|echo', { a: [1, 'two'] }, { ok: { args: { a: [1, 'two'] }, window: 'main' } }],
    ['plugin:test|fail', { message: 'it broke' }, { err: 'it broke' }],
    ['plugin:app|version', {}, { ok: '2.6.1' }],
    ['plugin:app|name', {}, { ok: 'Mivo' }],
    // Started without an update signing key: its updates come with the system's packages.
    ['plugin:app|bundle_type', {}, { ok: 'system' }],
    // Granted, but no service has the command.
    ['plugin:window|title', {}, { err: 'Command plugin:window|title not found' }],
    // Not granted to the window.
    ['plugin:window|set_title', { value: 'x' }, { err: 'Command plugin:window|set_title not allowed by ACL' }],
    ['plugin:dialog|message', {}, { err: 'Command plugin:dialog|message not allowed by ACL' }],
    ['plugin:mivo|getTask', {}, { err: 'Command plugin:mivo|getTask not allowed by ACL' }],
    ['plugin:nothing|here', {}, { err: 'Command plugin:nothing|here not allowed by ACL' }],
    ['plugin:test|drop_reply', {}, { err: 'Command plugin:test|drop_reply gave no answer' }],
    ['plugin:test|throw', {}, { err: 'Command plugin:test|throw gave no answer' }],
    ['plugin:path|resolve_directory', { directory: 'Nowhere' },
      { err: 'invalid args `directory` for command `resolve_directory`: unknown directory kind Nowhere' }],
    ['plugin:path|resolve_directory', {},
      { err: 'invalid args `directory` for command `resolve_directory`: command resolve_directory missing required key directory' }],
    // The tray menu's texts: only items of the one tray icon, and nothing changed when one is unknown.
    ['plugin:tray|set_menu', { id: 'elsewhere', items: [] }, { err: 'tray icon elsewhere: there is no such tray icon' }],
    ['plugin:tray|set_menu', { id: 'main-tray', items: [{ id: 'show', text: 'Zeigen' }, { id: 'nope', text: 'x' }] },
      { err: 'tray icon main-tray: no menu item nope' }],
    ['plugin:tray|set_menu', { id: 'main-tray' }, { err: 'invalid args `items` for command `set_menu`: expected a list of menu items' }],
    ['plugin:tray|set_menu', { id: 'main-tray', items: [{ id: 'quit' }] },
      { err: 'invalid args `text` for command `set_menu`: command set_menu missing required key text' }],
  ];
  for (const [command, args, expected] of cases) assert.deepEqual(await desktop.invoke(command, args), expected, command);
  assert.match(desktop.app.stderr, /\[mivo\] PANIC: test plugin fault/);
});

test('the command layer answers through the bridge', { skip: !COMMAND_LAYER && 'the command layer is not part of this build' }, async () => {
  const cases = [
    ['plugin:mivo|get_task', {}, { err: 'invalid args `taskId` for command `get_task`: command get_task missing required key taskId' }],
    ['plugin:mivo|get_task', { taskId: 5 },
      { err: 'invalid args `taskId` for command `get_task`: invalid type: integer `5`, expected a string' }],
  ];
  for (const [command, args, expected] of cases) assert.deepEqual(await desktop.invoke(command, args), expected, `${command} ${JSON.stringify(args)}`);
  // The interface starts the core itself; before it has, a call says so, and after it an unknown task is empty.
  const early = await desktop.invoke('plugin:mivo|get_task', { taskId: 't' });
  assert.ok(early.err === 'core not initialized' || JSON.stringify(early.ok) === '{}', JSON.stringify(early));
  await waitFor('the interface to start the core', async () => (await desktop.invoke('plugin:mivo|list_tasks')).ok);
  assert.deepEqual(await desktop.invoke('plugin:mivo|get_task', { taskId: 't' }), { ok: {} });
});

test('a command body that throws reports to the page and later calls still work', { skip: !COMMAND_LAYER && 'the command layer is not part of this build' }, async () => {
  const result = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const bridge = window.__MIVO__;
      const reports = [];
      const id = await bridge.listen('mivo-error-report', (e) => reports.push(e.payload));
      const answer = await bridge.invoke('plugin:mivo|' + arguments[0]).then((ok) => ({ ok }), (err) => ({ err }));
      const started = Date.now();
      while (reports.length === 0 && Date.now() - started < 5000) await new Promise((r) => setTimeout(r, 20));
      await bridge.unlisten('mivo-error-report', id);
      const later = await bridge.invoke('plugin:mivo|path_exists', { path: '/' });
      return { answer, reports, later };
    })().then(done, (e) => done({ error: String(e) }));`, FAULTY_COMMAND);
  assert.equal(result.error, undefined, result.error);
  assert.deepEqual(result.answer, { err: `Command plugin:mivo|${FAULTY_COMMAND} gave no answer` });
  assert.equal(result.reports.length, 1, JSON.stringify(result.reports));
  assert.equal(result.reports[0].message, 'injected test fault');
  assert.match(result.reports[0].context, /command_table\.cpp:\d+/);
  assert.equal(result.later, true);
  assert.match(desktop.app.stderr, /\[mivo\] PANIC: injected test fault at /);
});

test('core events reach the page in their declared key order; settings answer in ascending key order', { skip: !COMMAND_LAYER && 'the command layer is not part of this build' }, async () => {
  const dataDir = path.join(desktop.dataDir, 'core') + '/';
  const result = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const bridge = window.__MIVO__;
      const events = [];
      await bridge.listen('mivo-event', (e) => events.push(e.payload));
      // The interface may have started the core already; a second start is a no-op.
      await bridge.invoke('plugin:mivo|init_core', { args: { db_path: arguments[0] + 'mivo.db', data_dir: arguments[0],
        concurrent_limit: 3, throttle_ms: 500, progress_delta: 0.01, bundle_id: 'app.corvalent.mivo' } });
      await bridge.invoke('plugin:mivo|fail_retry', { taskId: 'order-1', url: 'https://example.com/p', incognito: true });
      const started = Date.now();
      const retry = () => events.find((p) => p.type === 'FailRetry');
      while (!retry() && Date.now() - started < 5000) await new Promise((r) => setTimeout(r, 20));
      const settings = await bridge.invoke('plugin:mivo|get_settings');
      return { event: retry() && Object.keys(retry()), settings: Object.keys(settings) };
    })().then(done, (e) => done({ error: String(e) }));`, dataDir);
  assert.equal(result.error, undefined, result.error);
  assert.deepEqual(result.event, ['type', 'task_id', 'url', 'incognito']);
  assert.equal(result.settings.length, 19);
  assert.deepEqual(result.settings, [...result.settings].sort(), 'the settings keys come in ascending order');
});

test('answers arrive in completion order', async () => {
  const order = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const order = [];
    const call = (ms, value) => window.__MIVO__.invoke('plugin:test|delay', { ms, value }).then((v) => order.push(v));
    Promise.all([call(400, 'slow'), call(0, 'fast'), call(150, 'middle')]).then(() => done(order));`);
  assert.deepEqual(order, ['fast', 'middle', 'slow']);
});

test('a page reloaded while its calls are pending leaves the application working', async () => {
  await driver.executeScript(`
    window.__oldPage = true;
    for (let i = 0; i < 5; i++) window.__MIVO__.invoke('plugin:test|delay', { ms: 300, value: i });
    location.reload();`);
  await waitFor('the reloaded page', () =>
    driver.executeScript('return !window.__oldPage && document.readyState === "complete"').catch(() => false),
  );
  // Started after the old page's calls and answered later than they are: by
  // then their answers have gone out, to nobody.
  assert.deepEqual(await desktop.invoke('plugin:test|delay', { ms: 400, value: 'later' }), { ok: 'later' });
  assert.deepEqual(await desktop.invoke('plugin:test|delay', { ms: 0, value: 'after' }), { ok: 'after' });
  assert.equal(desktop.app.running, true);
});

test('events from a worker thread reach listeners in order; unlisten stops them', async () => {
  const result = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const bridge = window.__MIVO__;
      const seen = [];
      let marks = 0;
      const id = await bridge.listen('seq', (e) => seen.push([e.event, e.payload]));
      await bridge.listen('mark', () => marks++);
      const waitMark = (n) => new Promise((r) => { const t = setInterval(() => { if (marks >= n) { clearInterval(t); r(); } }, 10); });
      await bridge.invoke('plugin:test|emit', { event: 'seq', count: 200 });
      await bridge.invoke('plugin:test|emit', { event: 'mark', count: 1 });
      await waitMark(1);
      const before = seen.length;
      await bridge.unlisten('seq', id);
      await bridge.invoke('plugin:test|emit', { event: 'seq', count: 5 });
      await bridge.invoke('plugin:test|emit', { event: 'mark', count: 1 });
      await waitMark(2);
      return { before, after: seen.length, seen };
    })().then(done, (e) => done({ error: String(e) }));`);
  assert.equal(result.error, undefined, result.error);
  assert.equal(result.before, 200);
  assert.equal(result.after, 200);
  result.seen.forEach(([event, payload], i) => assert.deepEqual([event, payload], ['seq', i]));
});

test('the path service resolves the application folders', async () => {
  const home = desktop.env().HOME;
  const cases = [
    [{ directory: 'AppData' }, desktop.dataDir],
    [{ directory: 'Download' }, path.join(home, 'Downloads')],
    [{ directory: 'Document' }, path.join(home, 'Documents')],
    [{ directory: 'Resource', path: 'extension.zip' }, path.join(path.dirname(desktop.app.proc.spawnfile), 'resources', 'extension.zip')],
  ];
  for (const [args, expected] of cases) {
    const answer = await desktop.invoke('plugin:path|resolve_directory', args);
    assert.equal(answer.ok, path.resolve(expected), JSON.stringify(args));
  }
  assert.ok(desktop.dataDir.endsWith('/app.corvalent.mivo'));
});

test('shell and opener hand allowed targets to the system and refuse the rest', async () => {
  const video = path.join(desktop.dataDir, 'done', 'video.mp4');
  fs.mkdirSync(path.dirname(video), { recursive: true });
  fs.writeFileSync(video, 'x');
  const cases = [
    ['plugin:shell|open', { path: 'https://example.com/help' }, true],
    ['plugin:shell|open', { path: 'mailto:team@example.com' }, true],
    ['plugin:shell|open', { path: video }, true],
    // A file that is not there (moved or deleted) fails, where the caller can say so.
    ['plugin:shell|open', { path: path.join(desktop.dataDir, 'done', 'gone.mp4') }, false],
    ['plugin:shell|open', { path: 'file:///etc/passwd' }, false],
    ['plugin:shell|open', { path: 'ftp://example.com/x' }, false],
    ['plugin:shell|open', { path: 'relative/file.mp4' }, false],
    ['plugin:opener|open_url', { url: 'tel:12345' }, true],
    ['plugin:opener|open_url', { url: 'http://example.com/' }, true],
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }, false],
    ['plugin:opener|open_url', { url: 'javascript:alert(1)' }, false],
  ];
  for (const [command, args, allowed] of cases) {
    const answer = await desktop.invoke(command, args);
    assert.equal('ok' in answer, allowed, `${command} ${JSON.stringify(args)}: ${JSON.stringify(answer)}`);
  }
  const expected = cases.filter((c) => c[2]).map((c) => c[1].path ?? c[1].url);
  // Each call starts its own opener process, so their lines may come in any order.
  await waitFor('the opener calls', () => desktop.opened().length >= expected.length);
  assert.deepEqual(desktop.opened().sort(), expected.sort());
});

test('without a file manager on the bus, reveal opens the file\'s folder', async () => {
  const file = path.join(desktop.dataDir, 'done', 'clip one.mp4');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
  const before = desktop.opened().length;
  await desktop.invoke('plugin:test|reveal_path', { path: file });
  await waitFor('the folder opened', () => desktop.opened().length > before);
  assert.deepEqual(desktop.opened().slice(before), [path.dirname(file)]);
});

test('the folder dialog answers the chosen folder, or null when cancelled', async () => {
  const folder = path.join(desktop.dataDir, 'chosen');
  fs.mkdirSync(folder, { recursive: true });
  const open = () =>
    driver.executeScript(`
      window.dialogAnswer = undefined;
      window.__MIVO__.invoke('plugin:dialog|open', { options: { directory: true, title: 'Pick a folder', defaultPath: arguments[0] } })
        .then((ok) => (window.dialogAnswer = { ok }), (err) => (window.dialogAnswer = { err }));`, folder);
  const answer = () => waitFor('the dialog answer', () => driver.executeScript('return window.dialogAnswer'));
  for (const [key, expected] of [['Escape', null], ['Return', folder]]) {
    await open();
    await waitFor('the dialog window', async () => Object.keys(JSON.parse(await desktop.helper('x11_window.py', 'info', 'Pick a folder'))).length > 0);
    await desktop.helper('x11_window.py', 'key', 'Pick a folder', key);
    assert.deepEqual(await answer(), { ok: expected }, key);
  }
});

test('the asset scheme serves files of the data folder and nothing outside it', async () => {
  const inside = path.join(desktop.dataDir, 'thumbnails', 'thumb one.png');
  const outside = path.join(desktop.root, 'outside.png');
  fs.mkdirSync(path.dirname(inside), { recursive: true });
  fs.copyFileSync(ICON, inside);
  fs.copyFileSync(ICON, outside);
  fs.symlinkSync(outside, path.join(desktop.dataDir, 'thumbnails', 'escape.png'));
  const load = (file) =>
    driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const img = new Image();
      img.onload = () => done({ width: img.naturalWidth, src: img.src });
      img.onerror = () => done({ error: true, src: img.src });
      img.src = window.__MIVO__.convertFileSrc(arguments[0]);`, file);
  const shown = await load(inside);
  assert.equal(shown.width, 32);
  assert.equal(shown.src, 'asset://localhost/' + encodeURIComponent(inside));
  for (const refused of [outside, path.join(desktop.dataDir, 'thumbnails', 'escape.png'), path.join(desktop.dataDir, '..', 'outside.png')])
    assert.equal((await load(refused)).error, true, refused);
});

// The interface's content policy admits no foreign frame at all, so the bridge's own scope is
// checked where the shell carries its placeholder page.
test('a page that is not the application cannot reach the commands', {
  skip: REAL_UI && 'the interface\'s content policy refuses foreign frames before the bridge is asked',
}, async () => {
  await driver.executeScript(`
    const frame = document.createElement('iframe');
    frame.id = 'foreign-frame';
    frame.src = arguments[0] + '/page.html';
    document.body.appendChild(frame);`, serverUrl);
  const frame = await driver.findElement(By.id('foreign-frame'));
  await driver.switchTo().frame(frame);
  try {
    await waitFor('the foreign page', () => driver.executeScript('return !!document.getElementById("foreign")'));
    assert.equal(await driver.executeScript('return typeof window.__MIVO__'), 'undefined');
    const answer = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      fetch('ipc://localhost/' + encodeURIComponent('plugin:test|echo'), { method: 'POST', body: '{}' })
        .then((r) => r.json()).then(done, (e) => done({ fetchError: String(e) }));`);
    assert.deepEqual(answer, { err: 'Command plugin:test|echo not allowed by ACL' });
  } finally {
    await driver.switchTo().defaultContent();
  }
  assert.equal(await driver.getCurrentUrl(), 'mivo://localhost/');
});

test('the main view stays on the application; web, mail and phone links open with the system', async () => {
  await gotoApp('/');
  if (REAL_UI) await desktop.skipExtensionSetup();
  const before = desktop.opened().length;
  const targets = [`${serverUrl}/linked`, 'mailto:team@example.com', `${serverUrl}/new-window`];
  await driver.executeScript(`
    for (const [i, href] of arguments[0].entries()) {
      const a = document.createElement('a');
      a.id = 'link' + i;
      a.href = href;
      a.textContent = href;
      if (href.endsWith('new-window')) a.target = '_blank';
      document.body.appendChild(a);
    }`, targets);
  for (let i = 0; i < targets.length; i++) await driver.findElement(By.id(`link${i}`)).click();
  // A page that moves itself elsewhere is stopped and handed over too.
  const moved = `${serverUrl}/moved`;
  await driver.executeScript('location.href = arguments[0]', moved);
  await waitFor('the opener calls', () => desktop.opened().length >= before + targets.length + 1);
  assert.deepEqual(desktop.opened().slice(before).sort(), [...targets, moved].sort());
  await sleep(200);
  assert.equal(await driver.getCurrentUrl(), 'mivo://localhost/');
  assert.equal(await driver.executeScript('return typeof window.__MIVO__.invoke'), 'function');
});

test('a right click opens Cut, Copy, Paste and Select All in a text field and no menu elsewhere', { skip: !REAL_UI && 'the interface is not part of this build' }, async () => {
  await gotoApp('/');
  await desktop.skipExtensionSetup();
  await driver.executeScript(`
    const place = (el, top) => { el.style.cssText = 'position:fixed;left:100px;width:200px;height:30px;z-index:99999;top:' + top + 'px';
      document.body.appendChild(el); return el; };
    place(document.createElement('input'), 100).id = 'ctx-input';
    place(document.createElement('textarea'), 150).id = 'ctx-textarea';
    const editable = place(document.createElement('div'), 200);
    editable.contentEditable = 'true';
    editable.textContent = 'notes';
    const plain = place(document.createElement('div'), 250);
    plain.textContent = 'plain text';`);
  await sleep(300);
  const popups = async () => Number(await desktop.helper('x11_window.py', 'popups', 'Mivo 2'));
  const menus = () => (desktop.app.stderr.match(/\[shell\] context menu: .*/g) ?? []);
  const cases = [[265, 'none'], [115, 'cut copy paste select-all'], [165, 'cut copy paste select-all'], [215, 'cut copy paste select-all']];
  for (const [y, expected] of cases) {
    const before = menus().length;
    const shownBefore = await popups();
    await desktop.helper('x11_window.py', 'click', 'Mivo 2', '150', String(y), '3');
    await waitFor(`the context menu decision at y=${y}`, () => menus().length > before);
    assert.equal(menus()[before], `[shell] context menu: ${expected}`, `y=${y}`);
    if (expected === 'none') {
      await sleep(300);
      assert.equal(await popups(), shownBefore, 'no menu opens outside a text field');
    } else {
      await waitFor('the menu shown', async () => (await popups()) > shownBefore);
      await desktop.helper('x11_window.py', 'key', 'Mivo 2', 'Escape');
      await waitFor('the menu closed', async () => (await popups()) === shownBefore);
    }
  }
  await driver.executeScript("for (const id of ['ctx-input', 'ctx-textarea']) document.getElementById(id).remove();");
});
