'use strict';
// A setup hook that fails (here: the tray cannot write its icon, because the
// cache folder is a plain file) stops the application at the first ready
// event with a fault that the command layer's fault hook reports: its one
// "[mivo] PANIC" line, and exit code 101.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, Child, within, APP } = require('./lib/harness.cjs');

let desktop;

after(async () => {
  await desktop?.stop();
});

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

test('a failing setup hook goes to the fault hook and exits 101', async () => {
  desktop = await Desktop.start('setup_fault');
  const notAFolder = path.join(desktop.root, 'cache-is-a-file');
  fs.writeFileSync(notAFolder, '');
  const app = new Child('mivo (setup fault)', APP, [], { env: desktop.env({ XDG_CACHE_HOME: notAFolder }) });
  desktop.children.push(app);

  const ended = await within(60000, 'the application to end', app.exited);
  assert.deepEqual(ended, { code: 101, signal: null }, app.stderr);
  const icon = path.join(notAFolder, 'app.corvalent.mivo', 'tray', 'main-tray.png');
  const line = new RegExp(
    `^\\[mivo\\] PANIC: error while running desktop application: tray icon main-tray: cannot write ${escape(icon)}` +
      ' at \\S*run\\.cpp:\\d+:\\d+$',
    'm',
  );
  assert.match(app.stderr, line);
  // The hook replaces the plain report: the message appears only in the PANIC line.
  assert.equal(app.stderr.split('\n').filter((l) => l.includes('error while running desktop application')).length, 1, app.stderr);
});
