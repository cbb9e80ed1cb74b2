'use strict';
// A WebSocket client of the browser bridge that proves itself as the
// installed extension does: the bridge's first frame is a challenge, which
// it answers with the HMAC-SHA-256 of "extension:{port}:{nonce}" under the
// application's bridge secret. Only then does the bridge serve it.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const WebSocket = require('ws');

const EXTENSION_ORIGIN = 'chrome-extension://fdfjfcijdmncdmhmdgianidhbejfaipo';

// The application's secret, made as the extension's setup makes it where
// the test skipped that setup.
function applicationSecret(desktop) {
  const file = path.join(desktop.dataDir, 'bridge-secret.txt');
  if (!fs.existsSync(file)) {
    fs.mkdirSync(desktop.dataDir, { recursive: true });
    fs.writeFileSync(file, crypto.randomBytes(32).toString('hex'), { mode: 0o600, flag: 'wx' });
  }
  return Buffer.from(fs.readFileSync(file, 'utf8').trim(), 'hex');
}

// Resolves with the open socket once the challenge is answered; the
// challenge itself is not passed on to the caller's listeners.
function openExtensionSocket(desktop, port) {
  const secret = applicationSecret(desktop);
  const socket = new WebSocket(`ws://127.0.0.1:${port}`, { origin: EXTENSION_ORIGIN });
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.once('message', (data) => {
      let challenge = {};
      try { challenge = JSON.parse(String(data)); } catch { /* judged below */ }
      if (challenge.type !== 'challenge' || typeof challenge.nonce !== 'string') {
        reject(new Error(`the bridge's first frame is no challenge: ${data}`));
        return;
      }
      const hmac = crypto.createHmac('sha256', secret).update(`extension:${port}:${challenge.nonce}`).digest('hex');
      socket.send(JSON.stringify({ type: 'challengeResponse', hmac }));
      socket.off('error', reject);
      resolve(socket);
    });
  });
}

module.exports = { EXTENSION_ORIGIN, openExtensionSocket };
