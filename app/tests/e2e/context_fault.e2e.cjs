'use strict';
// A context that cannot be built (here: an embedded table without its entry
// document) ends start-up with exit code 101 and one exact line.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Child, within } = require('./lib/harness.cjs');

test('a fault while the context is built exits 101 with its line', async () => {
  const app = new Child('mivo_context_fault', process.env.MIVO_CONTEXT_FAULT_BINARY, [], {
    env: { PATH: process.env.PATH, HOME: '/nonexistent' },
  });
  const ended = await within(10000, 'the process to end', app.exited);
  assert.deepEqual(ended, { code: 101, signal: null });
  assert.equal(app.stderr, 'the generated desktop `Context` panicked during creation\n');
  assert.equal(app.stdout, '');
});
