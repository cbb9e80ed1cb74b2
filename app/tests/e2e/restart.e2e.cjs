'use strict';
// The process service: restart starts the application over with a fresh
// instance and page; exit ends it with the code asked for.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Desktop, waitFor, within } = require('./lib/harness.cjs');

let desktop;

before(async () => {
  desktop = await Desktop.start('restart');
  await desktop.launchApp();
});

after(async () => {
  await desktop?.stop();
});

test('restart starts the application over; exit then ends it with its code', async () => {
  const old = desktop.driver;
  await old.executeScript('window.beforeRestart = true');
  // The answer may never reach the page: the program starts over right after it.
  desktop.fireAndForget("window.__MIVO__.invoke('plugin:process|restart')");
  await waitFor('the old page to go', () =>
    within(2000, 'the old page', old.executeScript('return window.beforeRestart !== true')).catch(() => true),
  );
  await desktop.attachDriver();
  assert.equal(await desktop.driver.executeScript('return typeof window.beforeRestart'), 'undefined');
  assert.equal((await desktop.invoke('plugin:test|pid')).ok, desktop.app.proc.pid);
  assert.equal(await desktop.driver.getCurrentUrl(), 'mivo://localhost/');
  // The restarted program holds the instance again: another launch hands over to it.
  assert.deepEqual(await desktop.launchAgain(), { code: 0, signal: null });
  assert.equal(desktop.app.running, true);

  desktop.fireAndForget("window.__MIVO__.invoke('plugin:process|exit', { code: 3 })");
  assert.deepEqual(await within(10000, 'the application to end', desktop.app.exited), { code: 3, signal: null });
});
