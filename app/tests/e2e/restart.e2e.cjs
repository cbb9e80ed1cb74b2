'use strict';
// The process service: restart hands the instance to a fresh process of
// the application; exit ends it with the code asked for.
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

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('restart replaces the process with a new instance, which exit then ends', async () => {
  const first = (await desktop.invoke('plugin:test|pid')).ok;
  assert.equal(first, desktop.app.proc.pid);
  // The answer may never reach the page: the process ends right after it.
  desktop.fireAndForget("window.__MIVO__.invoke('plugin:process|restart')");
  assert.deepEqual(await within(10000, 'the first process to end', desktop.app.exited), { code: 0, signal: null });

  await desktop.attachDriver();
  const second = (await desktop.invoke('plugin:test|pid')).ok;
  desktop.adopted = [second];
  assert.notEqual(second, first);
  assert.equal(await desktop.driver.getCurrentUrl(), 'mivo://localhost/');
  // The new process holds the instance: another launch hands over to it.
  assert.deepEqual(await desktop.launchAgain(), { code: 0, signal: null });

  desktop.fireAndForget("window.__MIVO__.invoke('plugin:process|exit', { code: 0 })");
  await waitFor('the new process to end', () => !alive(second));
});
