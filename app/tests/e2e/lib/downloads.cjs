'use strict';
// The Downloads screen as the tests read and click it, through `driver()`,
// the current WebDriver session (a restart of the application brings a new one).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Desktop, waitFor, within } = require('./harness.cjs');

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 };

// The bytes a card's state line counts ("1.50 MB/s · 30.00 MB / 200.00 MB",
// "Paused · 30.00 MB", a completed size), not its speed; null for a line
// without a count.
function shownBytes(line) {
  const found = /([\d.]+) (B|KB|MB|GB|TB)(?!\/s)/.exec(line);
  return found ? Number(found[1]) * UNITS[found[2]] : null;
}

function downloadsScreen(driver) {
  const page = (script, ...args) => driver().executeScript(script, ...args);
  const cards = () => page(`return [...document.querySelectorAll('[data-task]')].map((c) => ({ id: c.dataset.task, status: c.dataset.status,
    line: c.querySelector('[data-state]').textContent.replace(/\\s+/g, ' ').trim(), title: c.querySelector('[data-title]').textContent }))`);
  const card = async (id) => (await cards()).find((c) => c.id === id);
  const click = (selector) => page(`const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[0]); el.click();`, selector);

  async function waitStatus(id, status, ms = 30000) {
    let last;
    return waitFor(`task ${id} ${status}`, async () => {
      last = await card(id);
      return last?.status === status && last;
    }, ms).catch((error) => {
      throw new Error(`${error.message}; card: ${JSON.stringify(last)}`);
    });
  }

  // The Downloads screen shown, with the core ready and the extension's
  // set-up dialog (if it asks) skipped.
  async function downloadsReady(ms = 60000) {
    await waitFor('the Downloads screen with the core ready', () =>
      page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'), ms);
    await page('document.querySelector(\'[data-dialog="extension-setup"] [data-ext="skip"]\')?.click()');
  }

  return { page, cards, card, click, waitStatus, downloadsReady };
}

// The application ends and starts again, as at the next launch; answers the
// new page's driver once its Downloads screen is ready.
async function restartApp(desktop, ready) {
  const old = desktop.driver;
  await old.executeScript('window.beforeRestart = true');
  desktop.fireAndForget("window.__MIVO__.invoke('plugin:process|restart')");
  await waitFor('the old page to go', () =>
    within(2000, 'the old page', old.executeScript('return window.beforeRestart !== true')).catch(() => true),
  );
  const driver = await desktop.attachDriver();
  await ready(driver);
  return driver;
}

// A test file's window over files it serves from a folder of its own:
// `serve(folder)` makes the files and answers their server, and the window
// (with a tray) starts once that server listens. A failed start ends what
// it had started.
async function openServedWindow(name, serve) {
  const opened = { folder: fs.mkdtempSync(path.join(os.tmpdir(), `mivo-${name}-`)) };
  try {
    opened.server = await serve(opened.folder);
    opened.desktop = await Desktop.start(name, { tray: true });
    opened.driver = await opened.desktop.launchApp();
    return opened;
  } catch (error) {
    await closeServedWindow(opened);
    throw error;
  }
}

// Ends what openServedWindow started: the window, the server, the folder.
async function closeServedWindow({ desktop, server, folder }) {
  await desktop?.stop();
  await server?.close();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
}

module.exports = { closeServedWindow, downloadsScreen, openServedWindow, restartApp, shownBytes };
