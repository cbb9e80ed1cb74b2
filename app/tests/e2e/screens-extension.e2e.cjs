'use strict';
// The extension setup dialog in the real window against the real back end:
// shown at the first start; a failed copy back at consent with its error; the
// packaged extension copied to Documents/"Mivo Extension", the folder
// remembered, revealed in the file manager and both clipboard copies read
// back from the X clipboard; the update banner when the installed version
// differs from the packaged one; screenshots of each phase in light, dark and
// Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Desktop, Child, waitFor } = require('./lib/harness.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

let desktop;
let driver;
let documents;
let folder;

const { page, exists, text, drawn, downloadsReady } = screenHelpers(() => driver, () => desktop);
const phase = () => page('return document.querySelector("[data-dialog=extension-setup]")?.dataset.phase ?? null');
const stored = (key) => page('return localStorage.getItem(arguments[0])', key);
// A real pointer click: the clipboard takes writes only from a user's gesture.
const press = async (selector) => (await driver.findElement({ css: selector })).click();

// Light and dark of what is drawn now.
async function shots(name) {
  for (const theme of ['light', 'dark']) {
    await page(`document.documentElement.classList.${theme === 'dark' ? 'add' : 'remove'}("dark")`);
    // A phase that has just changed can take more than a frame to reach the screen.
    for (let i = 0; i < 3; i++) await drawn();
    await desktop.screenshot(`screens-extension-${name}-${theme}`);
  }
  await page('document.documentElement.classList.remove("dark")');
}

// What the X clipboard holds, asked of it as another program would.
async function clipboard() {
  const reader = new Child('clipboard', '/usr/bin/python3', ['-c', `
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk
print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')
`], { env: desktop.env() });
  const { code } = await reader.exited;
  if (code !== 0) throw new Error(`clipboard reader: ${reader.stderr}`);
  return reader.stdout;
}

// Holds the next copy in the back end until released, so the copying phase
// stays on screen long enough to be looked at: the installer first reads the
// version of what the folder holds, and a named pipe there answers only when
// the test writes an older version into it (the folder carries the marker of
// an install of ours, so the copy then replaces it).
function holdSetup() {
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, '.mivo-extension'), 'installed by Mivo\n');
  const manifest = path.join(folder, 'manifest.json');
  fs.rmSync(manifest, { force: true });
  execFileSync('mkfifo', [manifest]);
  return () => fs.promises.writeFile(manifest, JSON.stringify({ version: '0.0.0' }));
}

function installedVersion() {
  return JSON.parse(fs.readFileSync(path.join(folder, 'manifest.json'), 'utf8')).version;
}

before(async () => {
  desktop = await Desktop.start('screens-extension', { tray: true });
  documents = path.join(desktop.root, 'home', 'Documents');
  folder = path.join(documents, 'Mivo Extension');
  // A file where the documents folder should be: the first copy must fail.
  fs.writeFileSync(documents, 'not a folder');
  driver = await desktop.launchApp();
});

after(async () => {
  await desktop?.stop();
});

test('the first start shows the dialog at consent; a failing copy comes back there with its error', async () => {
  await waitFor('the dialog at consent', async () => (await phase()) === 'consent', 60000);
  assert.equal(await text('#ext-setup-title'), 'Install Browser Extension');
  assert.equal(await text('[data-ext="consent-path"]'), '~/Documents/Mivo Extension/');
  assert.equal(await page('return document.querySelector("[data-ext=consent] strong")?.textContent'), 'Documents');
  assert.equal(await text('[data-ext="skip"]'), 'Skip for now');
  assert.equal(await stored('mivo_ext_onboarding_done'), null);
  await shots('consent');

  await press('[data-ext="copy-extension"]');
  await waitFor('the error at consent', async () => (await phase()) === 'consent' && (await exists('[data-ext="error"]')));
  // One sentence for the user instead of the unpacker's "create dest: Not a directory (os error 20)".
  const reason = await page('return document.querySelector("[data-ext=error]").title');
  assert.equal(await text('[data-ext="error"]'),
    'The extension could not be copied: a file is in the place of the folder ~/Documents/Mivo Extension or of a folder above it.', reason);
  assert.match(reason, /os error 20/);
  assert.equal(await stored('mivo_ext_path'), null);
  await shots('error');
});

test('the copy: setting up, then ready with the extension in Documents/"Mivo Extension" and the folder remembered', async () => {
  fs.rmSync(documents);
  fs.mkdirSync(documents);
  const release = holdSetup();
  await press('[data-ext="copy-extension"]');
  await waitFor('the copying phase', async () => (await phase()) === 'setting_up');
  assert.equal(await text('[data-ext="copying"]'), 'Copying extension…');
  assert.equal(await exists('[data-ext="skip"]'), false, 'no button while copying');
  assert.equal(await exists('[data-ext="error"]'), false, 'the error is cleared');
  await shots('setting-up');
  await release();

  await waitFor('the steps', async () => (await phase()) === 'ready');
  assert.ok(fs.existsSync(path.join(folder, 'manifest.json')), 'the unpacked extension');
  const zipPath = (await desktop.invoke('plugin:path|resolve_directory', { directory: 'Resource', path: 'extension.zip' })).ok;
  const info = (await desktop.invoke('plugin:mivo|get_extension_info', { zipPath, appDataDir: folder })).ok;
  assert.equal(info.installed_version, installedVersion());
  assert.equal(info.bundled_version, installedVersion());
  assert.equal(await stored('mivo_ext_path'), folder);
  assert.equal(await text('[data-ext="path"]'), folder);
  assert.equal(await text('[data-ext="address"]'), 'chrome://extensions');
  assert.deepEqual(await page('return [...document.querySelectorAll("[data-step]")].map((s) => s.dataset.step)'), ['1', '2', '3', '4']);
  assert.equal(await text('[data-ext="done"]'), 'Done');
  await shots('ready');
});

test('reveal shows the folder in the file manager and then reads "Shown in File Manager"', async () => {
  assert.equal(await text('[data-ext="reveal"]'), 'Show in File Manager');
  // The steps name this system's file chooser keys.
  assert.match(await text('[data-step="3"]'), /press\s*Ctrl\+L\s*and paste the path below, then click Select\./);
  await press('[data-ext="reveal"]');
  await waitFor('the file manager call', () => desktop.desktopEvents().some((e) => e.kind === 'show-items'));
  const calls = desktop.desktopEvents().filter((e) => e.kind === 'show-items');
  assert.deepEqual(calls.map((c) => c.uris), [['file://' + encodeURI(folder)]]);
  await waitFor('the revealed mark', async () => (await text('[data-ext="reveal"]')) === 'Shown in File Manager');
});

test('the two copies put the address and the folder on the clipboard, each marked for 2 s', async () => {
  await press('[data-ext="copy-address"]');
  await waitFor('the address mark', async () => (await text('[data-ext="copy-address"]')) === '✓');
  assert.equal(await clipboard(), 'chrome://extensions');
  await waitFor('the address mark gone', async () => (await text('[data-ext="copy-address"]')) === 'Copy', 15000);

  await press('[data-ext="copy-path"]');
  await waitFor('the path mark', async () => (await text('[data-ext="copy-path"]')) === '✓ Copied');
  assert.equal(await clipboard(), folder);
  await shots('copied');
  await waitFor('the path mark gone', async () => (await text('[data-ext="copy-path"]')) === 'Copy', 15000);
});

test('"Done" ends the dialog for good: the choice is stored and a new page does not offer it again', async () => {
  await press('[data-ext="done"]');
  await waitFor('the dialog gone', async () => !(await exists('[data-dialog="extension-setup"]')));
  assert.equal(await stored('mivo_ext_onboarding_done'), '1');
  await desktop.reloadPage();
  await downloadsReady();
  // The extension line of the start-up comes from the remembered folder.
  await waitFor('the start-up extension step', () => desktop.app.stderr.includes('[mivo] WS server'), 30000);
  assert.equal(await exists('[data-dialog="extension-setup"]'), false);
  assert.equal(await exists('[data-banner="extension-update"]'), false, 'no banner while the versions agree');
});

test('an older installed extension brings the update banner; "Update" opens the dialog and the copy brings it up to date', async () => {
  const bundled = installedVersion();
  const manifestFile = path.join(folder, 'manifest.json');
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  fs.writeFileSync(manifestFile, JSON.stringify({ ...manifest, version: '0.0.1' }));
  await desktop.reloadPage();
  await waitFor('the update banner', () => exists('[data-banner="extension-update"]'), 60000);
  assert.equal(await text('[data-banner="extension-update"] span'), `Chrome Extension update available (v${bundled})`);
  await desktop.screenshot('screens-extension-update-banner');

  await page('[...document.querySelectorAll("[data-banner=extension-update] button")].at(-1).click()');
  await waitFor('the dialog at consent', async () => (await phase()) === 'consent');
  assert.equal(await exists('[data-banner="extension-update"]'), false);
  await press('[data-ext="copy-extension"]');
  await waitFor('the steps', async () => (await phase()) === 'ready');
  assert.equal(installedVersion(), bundled);
  await press('[data-ext="done"]');
  await waitFor('the dialog gone', async () => !(await exists('[data-dialog="extension-setup"]')));
  await desktop.reloadPage();
  await waitFor('the start-up extension step', () =>
    page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'));
  assert.equal(await exists('[data-banner="extension-update"]'), false);
});

test('in Japanese: consent, setting up and ready', async () => {
  const record = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'ja' }) });
  // A first start again: nothing remembered.
  await page('localStorage.removeItem("mivo_ext_onboarding_done"); localStorage.removeItem("mivo_ext_path")');
  await desktop.reloadPage();
  await waitFor('the dialog at consent', async () => (await phase()) === 'consent', 60000);
  await waitFor('Japanese texts', async () => (await text('#ext-setup-title')) !== 'Install Browser Extension');
  await shots('ja-consent');
  // The documents folder replaced by a file for one copy.
  fs.renameSync(documents, documents + '.kept');
  fs.writeFileSync(documents, 'not a folder');
  await press('[data-ext="copy-extension"]');
  await waitFor('the error at consent', () => exists('[data-ext="error"]'));
  assert.match(await text('[data-ext="error"]'), /^拡張機能をコピーできませんでした: /);
  await shots('ja-error');
  fs.rmSync(documents);
  fs.renameSync(documents + '.kept', documents);
  const release = holdSetup();
  await press('[data-ext="copy-extension"]');
  await waitFor('the copying phase', async () => (await phase()) === 'setting_up');
  await shots('ja-setting-up');
  await release();
  await waitFor('the steps', async () => (await phase()) === 'ready');
  await shots('ja-ready');
  await press('[data-ext="done"]');
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'en' }) });
});

test('on a German desktop the dialog names ~/Dokumente and copies there; a failed copy says why in German', async () => {
  // The desktop's own names of its folders, as xdg-user-dirs writes them.
  fs.writeFileSync(path.join(desktop.root, 'config', 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Dokumente"\n');
  const dokumente = path.join(desktop.root, 'home', 'Dokumente');
  fs.writeFileSync(dokumente, 'not a folder');
  const record = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'de' }) });
  await page('localStorage.removeItem("mivo_ext_onboarding_done"); localStorage.removeItem("mivo_ext_path")');
  await desktop.reloadPage();
  await waitFor('the dialog at consent', async () => (await phase()) === 'consent', 60000);
  await waitFor('German texts', async () => (await text('#ext-setup-title')) === 'Browser-Erweiterung installieren');
  await waitFor('the folder named', async () => (await text('[data-ext="consent-path"]')) === '~/Dokumente/Mivo Extension/');
  await shots('de-consent');

  await press('[data-ext="copy-extension"]');
  await waitFor('the error at consent', () => exists('[data-ext="error"]'));
  assert.equal(await text('[data-ext="error"]'),
    'Die Erweiterung konnte nicht kopiert werden: An der Stelle des Ordners ~/Dokumente/Mivo Extension oder eines übergeordneten Ordners liegt eine Datei.');
  await shots('de-error');

  fs.rmSync(dokumente);
  fs.mkdirSync(dokumente);
  await press('[data-ext="copy-extension"]');
  await waitFor('the steps', async () => (await phase()) === 'ready');
  const copied = path.join(dokumente, 'Mivo Extension');
  assert.ok(fs.existsSync(path.join(copied, 'manifest.json')), 'the unpacked extension in Dokumente');
  assert.equal(await stored('mivo_ext_path'), copied);
  await shots('de-ready');
  await press('[data-ext="done"]');
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'en' }) });
});
