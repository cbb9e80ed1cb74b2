'use strict';
// Closing the window in the first seconds after a start, under a window manager: every request
// acts, hiding the window beside a tray host and quitting without one. The requests go through
// the window manager (_NET_CLOSE_WINDOW), which sends WM_DELETE_WINDOW as its close button does.
const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Child, Desktop, sleep, waitFor, within } = require('./lib/harness.cjs');

const PYTHON = '/usr/bin/python3';
const HELPER = path.join(__dirname, 'lib', 'x11_window.py');
// Ten moments from 1 s to 6 s after a start.
const DELAYS = Array.from({ length: 10 }, (_, i) => Math.round(1000 + (5000 * i) / 9));

let desktop;

afterEach(async () => {
  await desktop?.stop();
  desktop = undefined;
});

const windowInfo = () => desktop.helper('x11_window.py', 'info', 'Mivo 2').then(JSON.parse);
const mapped = (shown, what) => waitFor(what, async () => (await windowInfo()).mapped === shown, 30000);

// Starts the application and asks to close its window `delay` ms after the start.
async function startAndClose(delay) {
  const startedAt = Date.now();
  const app = desktop.startApp();
  await mapped(true, 'the window shown');
  const rest = startedAt + delay - Date.now();
  if (rest > 0) await sleep(rest);
  await desktop.helper('x11_window.py', 'wm-close', 'Mivo 2');
  return { app, sentAfter: Date.now() - startedAt };
}

test('beside a tray host, every close request 1 to 6 s after a start hides the window', async () => {
  desktop = await Desktop.start('closing-tray', { tray: true, windowManager: true });
  assert.equal(await desktop.helper('x11_window.py', 'wm'), 'Openbox');
  for (const delay of DELAYS) {
    const { app, sentAfter } = await startAndClose(delay);
    await mapped(false, `the window hidden after the request ${sentAfter} ms after the start`);
    assert.equal(app.running, true);
    await app.stop();
  }
});

test('without a tray host, every close request 1 to 6 s after a start quits', async () => {
  desktop = await Desktop.start('closing-alone', { windowManager: true });
  for (const delay of DELAYS) {
    const { app, sentAfter } = await startAndClose(delay);
    const end = await within(30000, `the end after the request ${sentAfter} ms after the start`, app.exited);
    assert.deepEqual(end, { code: 0, signal: null });
  }
});

// A busy machine's X server reads a request late. The sender has written it and would be gone by
// then: the server drops what a client that hung up had not yet read.
test('a close request that the X server reads only later still acts', async () => {
  desktop = await Desktop.start('closing-late', { tray: true, windowManager: true });
  desktop.startApp();
  await mapped(true, 'the window shown');
  for (let round = 1; round <= 10; round++) {
    const sender = new Child('close request', PYTHON, [HELPER, 'wm-close', 'Mivo 2', '--gate'], {
      env: desktop.env(),
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    await waitFor('the sender connected', () => sender.stdout.includes('ready'));
    desktop.holdXServer();
    sender.proc.stdin.end('\n');
    // Time for a sender that does not wait for the server to leave before the server reads on.
    await within(1000, 'the sender to leave', sender.exited).catch(() => {});
    desktop.releaseXServer();
    assert.deepEqual(await within(20000, 'the sender', sender.exited), { code: 0, signal: null });
    await mapped(false, `the window hidden (round ${round})`);
    assert.deepEqual(await desktop.launchAgain(), { code: 0, signal: null });
    await mapped(true, `the window shown again (round ${round})`);
  }
});
