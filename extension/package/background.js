// Mivo's service worker: keeps one WebSocket to the application (the first
// port of 39527-39557 on this machine whose server proves it is Mivo),
// notices the HLS and DASH requests of the tabs with their request headers,
// and sends the one the user picks in the popup as a "request".
//
// Any local program could listen on one of those ports first, or connect
// to Mivo's, so each side proves itself to the other: Mivo's extension
// set-up writes a secret into this extension's folder (bridge-secret.txt)
// and keeps the same secret itself. The server's first frame is its own
// {"type":"challenge","nonce":S}; the worker sends
// {"type":"challenge","nonce":N} with a fresh N and waits for
// {"type":"challengeResponse","hmac":H}, H being the hex HMAC-SHA-256 under
// the secret of "server:{port}:{N}". A server that answers wrongly, or not
// in time, is left and the next port tried. Only then does the worker
// answer the server's challenge with the HMAC of "extension:{port}:{S}";
// Mivo serves nothing before that answer. Without the secret file (the
// folder was not set up from Mivo's Settings) no server is trusted.
'use strict';

const FIRST_PORT = 39527;
const LAST_PORT = 39557;
const RECONNECT_MS = 3000;
const CHALLENGE_MS = 3000;
const SECRET_FILE = 'bridge-secret.txt';
const MAX_STREAMS = 50;
const HLS_PLUGIN_ID = 'C6uWhU803u4z6HfHhCz6';
const VERSION = chrome.runtime.getManifest().version;

let socket = null;
let connecting = false;
let secretMissing = false;
let rules = [];
const streams = [];            // newest first: {key, url, kind, headers, tabId, tabUrl, title, incognito, seen}
const jobs = {};               // job id -> {state, url, taskId}
const retryTabs = new Map();   // tab id -> task id whose retry Mivo asked for

function streamKind(url) {
  const path = url.split('?')[0].toLowerCase();
  if (path.endsWith('.m3u8') || path.endsWith('.m3u')) return 'hls';
  if (path.endsWith('.mpd')) return 'dash';
  return null;
}

function send(message) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return false;
  socket.send(JSON.stringify(message));
  return true;
}

function hex(bytes) {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The HMAC key of the secret this extension's folder holds; null when the
// file is missing or malformed.
async function loadSecret() {
  try {
    const response = await fetch(chrome.runtime.getURL(SECRET_FILE), { cache: 'no-store' });
    if (!response.ok) return null;
    const text = (await response.text()).trim();
    if (!/^[0-9a-fA-F]{64}$/.test(text)) return null;
    const bytes = new Uint8Array(32);
    for (let i = 0; i < 32; i++) bytes[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
    return await crypto.subtle.importKey('raw', bytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  } catch (e) {
    return null;
  }
}

// The answer of `role` ("server" or "extension") to a challenge's nonce.
async function challengeAnswer(key, role, port, nonce) {
  return hex(await crypto.subtle.sign('HMAC', key, new TextEncoder().encode(`${role}:${port}:${nonce}`)));
}

// Compares in time independent of where the texts differ.
function sameText(a, b) {
  if (typeof a !== 'string' || a.length !== b.length) return false;
  let difference = 0;
  for (let i = 0; i < a.length; i++) difference |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return difference === 0;
}

function tryPort(port, key) {
  if (port > LAST_PORT) {
    connecting = false;
    setTimeout(connect, RECONNECT_MS);
    return;
  }
  let ws;
  try {
    ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  } catch (e) {
    tryPort(port + 1, key);
    return;
  }
  const nonce = hex(crypto.getRandomValues(new Uint8Array(32)));
  const expected = challengeAnswer(key, 'server', port, nonce);
  let serverNonce = null;      // of the server's own challenge, its first frame
  let proved = false;
  let left = false;
  let timer = null;
  // This server has not proved it is Mivo: it gets nothing more, and the
  // next port is tried.
  const leave = () => {
    if (left) return;
    left = true;
    clearTimeout(timer);
    ws.onopen = ws.onmessage = ws.onclose = null;
    try {
      ws.close();
    } catch (e) {
      // already closed
    }
    tryPort(port + 1, key);
  };
  ws.onopen = () => {
    ws.send(JSON.stringify({ type: 'challenge', nonce }));
    timer = setTimeout(leave, CHALLENGE_MS);
  };
  ws.onmessage = async (event) => {
    if (proved) {
      onMessage(event.data);
      return;
    }
    // Until the proof, only the server's challenge and its answer to ours
    // are read.
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!message) return;
    if (message.type === 'challenge') {
      if (serverNonce === null && typeof message.nonce === 'string' && /^[0-9a-f]{64}$/.test(message.nonce)) {
        serverNonce = message.nonce;
      }
      return;
    }
    if (message.type !== 'challengeResponse') return;
    // A server that has not challenged us first is not Mivo either.
    if (left || serverNonce === null || !sameText(message.hmac, await expected)) {
      leave();
      return;
    }
    const answer = await challengeAnswer(key, 'extension', port, serverNonce);
    if (left) return;
    proved = true;
    clearTimeout(timer);
    connecting = false;
    socket = ws;
    send({ type: 'challengeResponse', hmac: answer });
    send({ id: crypto.randomUUID(), extensionVersion: VERSION });
    send({ type: 'get_rules' });
  };
  ws.onerror = () => {};
  ws.onclose = () => {
    if (!proved) {
      leave();
      return;
    }
    if (socket === ws) socket = null;
    setTimeout(connect, RECONNECT_MS);
  };
}

async function connect() {
  if (connecting || (socket && socket.readyState <= WebSocket.OPEN)) return;
  connecting = true;
  const key = await loadSecret();
  secretMissing = !key;
  if (!key) {
    connecting = false;
    setTimeout(connect, RECONNECT_MS);
    return;
  }
  tryPort(FIRST_PORT, key);
}

async function saveJobs() {
  await chrome.storage.session.set({ jobs });
}

function onMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (e) {
    return;
  }
  switch (message.type) {
    case 'rules':
    case 'rules_update':
      rules = Array.isArray(message.rules) ? message.rules : [];
      chrome.storage.session.set({ rules });
      break;
    case 'ack':
    case 'taskReceived':
    case 'err': {
      const job = jobs[message.jobId];
      if (!job) break;
      if (message.type === 'ack') job.state = job.state || 'sent';
      if (message.type === 'taskReceived') {
        job.state = 'received';
        job.taskId = message.taskId;
      }
      if (message.type === 'err') job.state = message.url;
      saveJobs();
      break;
    }
    case 'open':
      if (typeof message.url === 'string') chrome.tabs.create({ url: message.url });
      break;
    case 'failRetry':
      if (typeof message.url === 'string' && typeof message.taskId === 'string') retryFailedTask(message);
      break;
    default:
      break;
  }
}

// Opens the failed task's page again; its next captured stream is sent as
// a "retry" of that task.
async function retryFailedTask(message) {
  let tab;
  if (message.incognito) {
    const win = await chrome.windows.create({ url: message.url, incognito: true }).catch(() => null);
    tab = win && win.tabs && win.tabs[0];
  }
  if (!tab) tab = await chrome.tabs.create({ url: message.url });
  if (tab && tab.id !== undefined) retryTabs.set(tab.id, message.taskId);
}

function requestMessage(type, stream, extra) {
  return {
    type,
    id: crypto.randomUUID(),
    pluginId: stream.kind === 'hls' ? HLS_PLUGIN_ID : undefined,
    data: Object.assign(
      {
        request: { url: stream.url, requestHeaders: stream.headers },
        tab: { url: stream.tabUrl, title: stream.title, incognito: stream.incognito },
      },
      extra || {},
    ),
  };
}

function sendStream(stream, type, extra) {
  const message = requestMessage(type, stream, extra);
  if (!send(message)) return null;
  jobs[message.id] = { state: 'sent', url: stream.url };
  saveJobs();
  return message.id;
}

async function remember(details) {
  const kind = streamKind(details.url);
  if (!kind || details.tabId < 0) return;
  const headers = (details.requestHeaders || [])
    .filter((h) => typeof h.name === 'string' && typeof h.value === 'string')
    .map((h) => ({ name: h.name, value: h.value }));
  let tab = null;
  try {
    tab = await chrome.tabs.get(details.tabId);
  } catch (e) {
    tab = null;
  }
  const key = `${details.tabId} ${details.url}`;
  const known = streams.findIndex((s) => s.key === key);
  if (known >= 0) streams.splice(known, 1);
  const stream = {
    key,
    url: details.url,
    kind,
    headers,
    tabId: details.tabId,
    tabUrl: tab ? tab.url || '' : '',
    title: tab ? tab.title || '' : '',
    incognito: tab ? !!tab.incognito : false,
    seen: Date.now(),
  };
  streams.unshift(stream);
  streams.length = Math.min(streams.length, MAX_STREAMS);
  const retryTask = retryTabs.get(details.tabId);
  if (retryTask !== undefined) {
    retryTabs.delete(details.tabId);
    sendStream(stream, 'retry', { taskId: retryTask });
  }
}

chrome.webRequest.onBeforeSendHeaders.addListener(
  (details) => {
    remember(details);
  },
  { urls: ['<all_urls>'] },
  ['requestHeaders', 'extraHeaders'],
);

chrome.tabs.onRemoved.addListener((tabId) => {
  for (let i = streams.length - 1; i >= 0; i--) if (streams[i].tabId === tabId) streams.splice(i, 1);
});

chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (sender.id !== chrome.runtime.id) return false;
  if (message.cmd === 'list') {
    reply({
      connected: !!socket && socket.readyState === WebSocket.OPEN,
      secretMissing,
      streams: streams.map((s) => ({ key: s.key, url: s.url, kind: s.kind, title: s.title })),
      jobs,
    });
  } else if (message.cmd === 'download') {
    const stream = streams.find((s) => s.key === message.key);
    reply({ jobId: stream ? sendStream(stream, 'request') : null });
  } else {
    reply({});
  }
  return false;
});

connect();
