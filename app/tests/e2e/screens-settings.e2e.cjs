'use strict';
// The Settings screen in the real window against the real back end: every
// control of the General, Downloads, Security and Performance tabs changes the
// stored record and survives a restart; a burst of edits is one write of the
// settings file; the real folder chooser; trusted sites; subtitle chips; the
// rule editor, with a browser-extension client hearing "rules_update" after
// each save; screenshots of each tab in light, dark and Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openExtensionSocket } = require('./lib/extension-socket.cjs');
const { Desktop, waitFor } = require('./lib/harness.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

const TABS = ['general', 'downloads', 'security', 'performance', 'rules', 'about'];

let desktop;
let driver;
let picked;
let settingsWrites = [];
let watcher;
let extension;
const heard = [];

const { page, click, drawn, shot, downloadsReady, toDownloads, toSettings } = screenHelpers(() => driver, () => desktop);
const choose = (selector, value) =>
  page(`const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[0]);
    el.value = String(arguments[1]); el.dispatchEvent(new Event('change', { bubbles: true }));`, selector, value);
const typeInto = (selector, text) =>
  page(`const el = document.querySelector(arguments[0]); el.value = arguments[1];
    el.dispatchEvent(new Event('input', { bubbles: true }));`, selector, text);
const stored = async () => (await desktop.invoke('plugin:mivo|get_settings')).ok;
const userRules = async () => (await desktop.invoke('plugin:mivo|get_user_rules')).ok;
const mergedRules = async () => (await desktop.invoke('plugin:mivo|get_rules')).ok;
const ruleRows = () => page('return [...document.querySelectorAll("[data-rule]")].map((e) => [e.dataset.rule, e.querySelector("[data-origin]").dataset.origin])');

async function untilStored(what, check, ms) {
  let last;
  try {
    await waitFor(what, async () => check((last = await stored())), ms);
  } catch (error) {
    error.message += `; stored: ${JSON.stringify(last)}`;
    throw error;
  }
}

// Every visit starts afresh, so the screen is entered from Downloads each time.
async function openSettings(tab = 'general') {
  await toDownloads();
  await toSettings(tab);
}

// Types into the window that has the X input focus (the folder chooser), as a keyboard would.
function typeKeys(title, keys) {
  const script = `
import sys, time
from Xlib import X, XK, display
from Xlib.ext import xtest
d = display.Display()
def find(w, title):
    try:
        if w.get_wm_name() == title and w.get_attributes().map_state == X.IsViewable: return w
        kids = w.query_tree().children
    except Exception:
        return None
    for k in kids:
        hit = find(k, title)
        if hit is not None: return hit
    return None
window = find(d.screen().root, sys.argv[1])
if window is None: sys.exit('no window ' + sys.argv[1])
window.set_input_focus(X.RevertToParent, X.CurrentTime)
d.sync()
shift = d.keysym_to_keycode(XK.string_to_keysym('Shift_L'))
ctrl = d.keysym_to_keycode(XK.string_to_keysym('Control_L'))
alt = d.keysym_to_keycode(XK.string_to_keysym('Alt_L'))
def press(code, mods=()):
    for m in mods: xtest.fake_input(d, X.KeyPress, m)
    xtest.fake_input(d, X.KeyPress, code)
    xtest.fake_input(d, X.KeyRelease, code)
    for m in reversed(mods): xtest.fake_input(d, X.KeyRelease, m)
    d.sync()
    time.sleep(0.01)
for token in sys.argv[2:]:
    if token.startswith('<') and token.endswith('>'):
        name = token[1:-1]
        mods = []
        if name.startswith('ctrl+'): mods, name = [ctrl], name[5:]
        if name.startswith('alt+'): mods, name = [alt], name[4:]
        press(d.keysym_to_keycode(XK.string_to_keysym(name)), mods)
        continue
    for ch in token:
        sym = XK.string_to_keysym({'/': 'slash', '-': 'minus', '.': 'period', '_': 'underscore'}.get(ch, ch))
        code = d.keysym_to_keycode(sym)
        press(code, [shift] if d.keycode_to_keysym(code, 0) != sym else [])
`;
  return new Promise((resolve, reject) => {
    const child = spawn('/usr/bin/python3', ['-c', script, title, ...keys], { env: desktop.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (b) => (err += b));
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`typing into ${title}: ${err}`))));
  });
}

// The location field of the chooser appears a moment after Ctrl+L; each step is its own
// keyboard session, and the whole is tried again while the choice has not arrived.
async function pickInChooser(title, folder) {
  const arrived = (s) => s.downloadDir === folder || s.downloadDir === folder + '/';
  for (let attempt = 1; ; attempt++) {
    // out of the Recent view (where nothing can be chosen) into the home folder, then type the folder
    await typeKeys(title, ['<alt+Home>']);
    await typeKeys(title, ['<ctrl+l>']);
    await typeKeys(title, ['<ctrl+a>', folder]);
    await typeKeys(title, ['<Return>']);
    try {
      return await untilStored('the picked folder', arrived, 8000);
    } catch (error) {
      if (attempt === 4 || !(await windowShown(title))) throw error;
    }
  }
}

async function windowShown(title) {
  const info = JSON.parse(await desktop.helper('x11_window.py', 'info', title));
  return info.mapped === true;
}

async function restartApp() {
  const old = driver;
  await old.executeScript('window.beforeRestart = true');
  desktop.fireAndForget("window.__MIVO__.invoke('plugin:process|restart')");
  await waitFor('the old page to go', () => old.executeScript('return window.beforeRestart !== true').catch(() => true));
  driver = await desktop.attachDriver();
}

async function connectExtension() {
  const port = await waitFor('the browser bridge', async () => (await desktop.invoke('plugin:mivo|ws_server_port')).ok, 30000);
  const socket = await openExtensionSocket(desktop, port);
  socket.on('error', (error) => heard.push({ type: 'socket-error', text: String(error) }));
  socket.on('message', (data) => {
    try {
      heard.push(JSON.parse(String(data)));
    } catch {
      heard.push({ type: 'unreadable', text: String(data) });
    }
  });
  return socket;
}

// The next "rules_update" after `from` messages that matches `check`.
async function rulesUpdate(from, check) {
  return waitFor('"rules_update" at the extension', () =>
    heard.slice(from).find((m) => m.type === 'rules_update' && check(m.rules)), 20000);
}

before(async () => {
  picked = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-settings-pick-'));
  desktop = await Desktop.start('screens-settings');
  driver = await desktop.launchApp();
  await desktop.waitForPage();
  await downloadsReady(60000);
  // The extension set-up offered at a first start is another screen's matter: mark it done.
  await desktop.reloadPage('localStorage.setItem("mivo_ext_onboarding_done", "1")');
  await waitFor('the Downloads screen after the reload', () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'), 60000);
  // The first start writes the download folder; count writes from there on.
  await waitFor('the settings file', () => fs.existsSync(path.join(desktop.dataDir, 'settings.json')));
  watcher = fs.watch(desktop.dataDir, (kind, name) => {
    if (name === 'settings.json') settingsWrites.push(kind);
  });
});

after(async () => {
  extension?.terminate();
  watcher?.close();
  await desktop?.stop();
  if (picked) fs.rmSync(picked, { recursive: true, force: true });
});

// Each control with the value it is given and the key it must change in the stored record.
const CONTROLS = [
  { tab: 'general', key: 'enableNotification', act: () => click('[data-control=enableNotification]'), want: false },
  { tab: 'general', key: 'resumeOnLaunch', act: () => click('[data-control=resumeOnLaunch]'), want: false },
  { tab: 'general', key: 'locale', act: () => choose('[data-control=locale]', 'de'), want: 'de' },
  { tab: 'downloads', key: 'autoRemoveCompletedDays', act: () => choose('[data-control=autoRemoveCompletedDays]', 0), want: 0 },
  { tab: 'downloads', key: 'autoDownloadQueued', act: () => click('[data-control=autoDownloadQueued]'), want: false },
  { tab: 'downloads', key: 'queueOrder', act: () => choose('[data-control=queueOrder]', 'bottom'), want: 'bottom' },
  { tab: 'downloads', key: 'downloadFailRetries', act: () => choose('[data-control=downloadFailRetries]', 5), want: 5 },
  { tab: 'downloads', key: 'defaultTagColor', act: () => click('[data-swatch="4"]'), want: 4 },
  { tab: 'downloads', key: 'm3u8AdAutoCut', act: () => click('[data-control=m3u8AdAutoCut]'), want: true },
  { tab: 'security', key: 'autoAcceptPluginRequest', act: () => click('[data-control=autoAcceptPluginRequest]'), want: true },
  { tab: 'performance', key: 'concurrentLimit', act: () => choose('[data-control=concurrentLimit]', 10), want: 10 },
  {
    tab: 'performance', key: 'bandwidthLimit', want: 25,
    // dragged through values, released at 25
    act: () => page(`const s = document.querySelector('[data-control=bandwidthLimit]');
      for (const v of [5, 12, 25]) { s.value = String(v); s.dispatchEvent(new Event('input', { bubbles: true })); }
      s.dispatchEvent(new Event('change', { bubbles: true }));`)
  },
  { tab: 'performance', key: 'progressUpdateMs', act: () => choose('[data-control=progressUpdateMs]', 1000), want: 1000 }
];

// What each control shows, read back from the screen.
async function shown(c) {
  const sel = `[data-control=${c.key}]`;
  if (c.key === 'defaultTagColor') return Number(await page('return document.querySelector("[aria-pressed=true][data-swatch]").dataset.swatch'));
  const raw = await page(`const el = document.querySelector(arguments[0]);
    return el.getAttribute('role') === 'switch' ? el.getAttribute('aria-checked') === 'true' : el.value;`, sel);
  return typeof c.want === 'number' ? Number(raw) : raw;
}

test('every control of the four tabs changes the stored record, and the values survive a restart', async () => {
  const start = await stored();
  for (const c of CONTROLS) assert.notDeepEqual(start[c.key], c.want, `${c.key} starts elsewhere`);
  let tab;
  for (const c of CONTROLS) {
    if (c.tab !== tab) await openSettings((tab = c.tab));
    await c.act();
    await untilStored(`${c.key} stored as ${c.want}`, (s) => s[c.key] === c.want);
  }
  // The appearance is the interface's own: it is kept on this machine, not in the back end.
  await openSettings('general');
  await choose('[data-control=theme]', 'light');
  await waitFor('the light theme kept', () => page('return localStorage.getItem("mivo-theme") === "light" && !document.documentElement.classList.contains("dark")'));
  const before = await stored();
  for (const c of CONTROLS) assert.deepEqual(before[c.key], c.want, c.key);

  await restartApp();
  await openSettings('general');
  assert.deepEqual(await stored(), before);
  assert.equal(await page('return document.documentElement.classList.contains("dark")'), false);
  assert.equal(await page('return document.querySelector("[data-control=theme]").value'), 'light');
  assert.notEqual(await page('return document.querySelector("[data-tab=general]").textContent'), 'General', 'the German texts');
  tab = 'general';
  for (const c of CONTROLS) {
    if (c.tab !== tab) await openSettings((tab = c.tab));
    assert.deepEqual(await shown(c), c.want, `${c.key} shown after the restart`);
  }
  assert.equal(await page('return document.querySelector("[data-rate]").textContent'), '25 MB/s');
  // This build has no update endpoint of its own (updates come with the system's packages), so no
  // update check is offered.
  await openSettings('general');
  assert.equal(await page('return !!document.querySelector("[data-control=autoUpdateCheck]")'), false);
  // Back to English for the checks that read texts.
  await openSettings('general');
  await choose('[data-control=locale]', 'en');
  await untilStored('English again', (s) => s.locale === 'en');
});

test('a burst of edits is one write of the settings file, with the final values', async () => {
  await openSettings('performance');
  // The back end writes the file before it answers with the new record, and every round trip to
  // the window lets the watcher's queued events in: earlier writes are all counted by now.
  const from = settingsWrites.length;
  // Ten changes as fast as the page takes them, then one more once the first has landed.
  await page(`const list = document.querySelector('[data-control=concurrentLimit]');
    for (const v of [1, 2, 3, 5, 1, 2, 3, 5, 1, 2]) { list.value = String(v); list.dispatchEvent(new Event('change', { bubbles: true })); }`);
  await untilStored('the burst saved', (s) => s.concurrentLimit === 2);
  await choose('[data-control=progressUpdateMs]', 250);
  await untilStored('the later change saved', (s) => s.progressUpdateMs === 250);
  // inotify reports writes in order, and the later write is on disk already: once two are seen
  // and the window answered once more, any further one would have been counted too
  await waitFor('the later write seen', () => settingsWrites.length - from >= 2);
  await drawn();
  assert.deepEqual(settingsWrites.slice(from), ['rename', 'rename']);
});

test('leaving the screen right after a change saves it', async () => {
  await openSettings('performance');
  await page(`const list = document.querySelector('[data-control=concurrentLimit]');
    list.value = '3'; list.dispatchEvent(new Event('change', { bubbles: true }));
    document.querySelector('a[href="/"]').click();`);
  await untilStored('the change made just before leaving', (s) => s.concurrentLimit === 3);
});

test('Browse takes the folder picked in the real chooser; cancelling it changes nothing', async () => {
  await openSettings('downloads');
  const title = 'Select Download Directory';
  await click('[data-action=browse]');
  await waitFor('the folder chooser', () => windowShown(title), 20000);
  await pickInChooser(title, picked);
  const folder = (await stored()).downloadDir;
  await waitFor('the folder shown', () => page('return document.querySelector("[data-setting=downloadDir] [data-description]").textContent.trim() === arguments[0]', folder));
  await waitFor('the chooser gone', async () => !(await windowShown(title)));
  const writes = settingsWrites.length;
  await click('[data-action=browse]');
  await waitFor('the folder chooser again', () => windowShown(title), 20000);
  await typeKeys(title, ['<Escape>']);
  await waitFor('the chooser gone', async () => !(await windowShown(title)));
  await shot('screens-settings-after-cancel');
  assert.equal(settingsWrites.length, writes);
  assert.ok([picked, picked + '/'].includes((await stored()).downloadDir));
});

test('a trusted site put in by the back end is listed and removed on screen', async () => {
  const record = await stored();
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, trustedSites: ['one.test', 'two.test'] }) });
  await openSettings('security');
  const sites = () => page('return [...document.querySelectorAll("[data-site]")].map((e) => e.dataset.site)');
  assert.deepEqual(await sites(), ['one.test', 'two.test']);
  await click('[data-site="one.test"] [data-action=remove-site]');
  await waitFor('the row gone once saved', async () => JSON.stringify(await sites()) === '["two.test"]');
  await untilStored('the site removed', (s) => JSON.stringify(s.trustedSites) === '["two.test"]');
  await click('[data-site="two.test"] [data-action=remove-site]');
  await waitFor('the empty line', () => page('return !!document.querySelector("[data-no-sites]")'));
  await untilStored('no site left', (s) => s.trustedSites.length === 0);
});

test('subtitle chips: trimmed, once in any letter case, not split; × removes one', async () => {
  await openSettings('downloads');
  for (const text of [' en ', 'EN', 'zh-TW', 'en, ja']) {
    await typeInto('[data-lang-input]', text);
    await driver.findElement({ css: '[data-lang-input]' }).sendKeys('\uE007');
    await waitFor('the field emptied', () => page('return document.querySelector("[data-lang-input]").value === ""'));
  }
  const chips = () => page('return [...document.querySelectorAll("[data-chip]")].map((e) => e.dataset.chip)');
  assert.deepEqual(await chips(), ['en', 'zh-TW', 'en, ja']);
  await untilStored('the chips stored', (s) => JSON.stringify(s.defaultSubtitleLangs) === '["en","zh-TW","en, ja"]');
  await click('[data-chip="en, ja"] [data-action=remove-lang]');
  await typeInto('[data-lang-input]', 'ja');
  await click('[data-action=add-lang]');
  await untilStored('one removed, one added', (s) => JSON.stringify(s.defaultSubtitleLangs) === '["en","zh-TW","ja"]');
  assert.deepEqual(await chips(), ['en', 'zh-TW', 'ja']);
});

test('the rule editor adds, edits, overrides and deletes user rules; the extension hears each save', async () => {
  // connected after the restart of the first check, to the bridge of the running program
  extension = await connectExtension();
  await openSettings('rules');
  const builtIns = (await mergedRules()).filter((r) => r.isDefault).map((r) => r.id);
  assert.ok(builtIns.includes('default-youtube'), JSON.stringify(builtIns));
  assert.deepEqual(await ruleRows(), builtIns.map((id) => [id, 'default']));

  // add
  let from = heard.length;
  await click('[data-action=add-rule]');
  await typeInto('[data-field=domain]', ' e2e.test ');
  await typeInto('[data-field=name]', 'E2E');
  await choose('[data-field=handler]', 'ytdlp');
  await choose('[data-field=detect]', 'page');
  await typeInto('[data-field=urlPattern]', '*.mp4');
  await shot('screens-settings-rule-editor');
  await click('[data-rule-editor] [data-action=save]');
  await rulesUpdate(from, (rules) => rules.some((r) => r.domain === 'e2e.test'));
  const [added] = await userRules();
  assert.match(added.id, /^user-\d+$/);
  assert.deepEqual(added, { id: added.id, domain: 'e2e.test', name: 'E2E', handler: 'ytdlp', detect: 'page', urlPattern: '*.mp4', enabled: true, isDefault: false });
  await waitFor('the editor closed and the row listed', async () => JSON.stringify(await ruleRows()) === JSON.stringify([...builtIns.map((id) => [id, 'default']), [added.id, 'user']]));

  // edit keeps the naming rule the form does not show
  const stored = { ...added, name: 'E2E stored', namingRule: '{title}' };
  await desktop.invoke('plugin:mivo|save_user_rules', { rulesJson: JSON.stringify([stored]) });
  from = heard.length;
  await click('[data-tab=rules]');
  // The row's name is of the same read as the rule the editor takes.
  await waitFor('the rules read again', () => page('return document.querySelector(`[data-rule="${arguments[0]}"] [data-rule-name]`)?.textContent === "E2E stored"', added.id));
  await click(`[data-rule="${added.id}"] [data-action=edit]`);
  await typeInto('[data-field=name]', 'E2E two');
  await click('[data-rule-editor] [data-field=enabled]');
  await click('[data-rule-editor] [data-action=save]');
  await rulesUpdate(from, (rules) => rules.some((r) => r.name === 'E2E two'));
  assert.deepEqual(await userRules(), [{ ...stored, name: 'E2E two', enabled: false }]);
  await waitFor('the row marked disabled', () => page('return !!document.querySelector(`[data-rule="${arguments[0]}"] [data-disabled]`)', added.id));

  // override keeps the built-in id, so it takes the built-in rule's place
  from = heard.length;
  await click('[data-rule="default-youtube"] [data-action=override]');
  await typeInto('[data-field=name]', 'My YouTube');
  await click('[data-rule-editor] [data-action=save]');
  await rulesUpdate(from, (rules) => rules.some((r) => r.id === 'default-youtube' && r.name === 'My YouTube'));
  const merged = await mergedRules();
  assert.equal(merged.filter((r) => r.id === 'default-youtube').length, 1);
  assert.equal(merged.find((r) => r.id === 'default-youtube').isDefault, false);
  const others = builtIns.filter((id) => id !== 'default-youtube');
  await waitFor('the override listed as custom', async () =>
    JSON.stringify(await ruleRows()) === JSON.stringify([...others.map((id) => [id, 'default']), [added.id, 'user'], ['default-youtube', 'user']]));
  await shot('screens-settings-rules-custom');

  // delete both; the built-in rule comes back
  for (const id of [added.id, 'default-youtube']) {
    from = heard.length;
    await click(`[data-rule="${id}"] [data-action=delete]`);
    await rulesUpdate(from, (rules) => !rules.some((r) => r.id === id && !r.isDefault));
  }
  assert.deepEqual(await userRules(), []);
  await waitFor('only the built-in rules again', async () => JSON.stringify(await ruleRows()) === JSON.stringify(builtIns.map((id) => [id, 'default'])));
});

test('the extension buttons open the setup dialog; closing it marks the set-up offered', async () => {
  await page('localStorage.removeItem("mivo_ext_onboarding_done")');
  await openSettings('downloads');
  await click('[data-action=extension-setup]');
  await waitFor('the setup dialog', () => page('return !!document.querySelector("[data-dialog=extension-setup]")'));
  await shot('screens-settings-extension-dialog');
  await click('[data-dialog=extension-setup] [data-ext=skip]');
  await waitFor('the dialog closed', () => page('return !document.querySelector("[data-dialog=extension-setup]")'));
  assert.equal(await page('return localStorage.getItem("mivo_ext_onboarding_done")'), '1');
});

test('screenshots of each tab in light, dark and Japanese', async () => {
  for (const [theme, dark] of [['light', false], ['dark', true]]) {
    await openSettings('general');
    await choose('[data-control=theme]', theme);
    await waitFor(`the ${theme} theme`, () => page('return document.documentElement.classList.contains("dark") === arguments[0]', dark));
    for (const tab of TABS) {
      await openSettings(tab);
      await shot(`screens-settings-${tab}-${theme}`);
    }
    await openSettings('downloads');
    await page('const b = document.querySelector("[data-settings-body]"); b.scrollTop = b.scrollHeight');
    await shot(`screens-settings-downloads-end-${theme}`);
  }
  await openSettings('general');
  await choose('[data-control=locale]', 'ja');
  await waitFor('Japanese texts', () => page('return document.querySelector("[data-screen=settings] h1").textContent !== "Settings"'));
  await untilStored('Japanese kept', (s) => s.locale === 'ja');
  for (const tab of TABS) {
    await openSettings(tab);
    await shot(`screens-settings-${tab}-ja`);
  }
  await openSettings('downloads');
  await page('const b = document.querySelector("[data-settings-body]"); b.scrollTop = b.scrollHeight');
  await shot('screens-settings-downloads-end-ja');
  await openSettings('general');
  await choose('[data-control=locale]', 'en');
  await untilStored('English again', (s) => s.locale === 'en');
});
