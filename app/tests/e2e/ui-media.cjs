'use strict';
// Media for the interface's end-to-end tests: small HLS streams made with
// ffmpeg, served on 127.0.0.1 by a server that can hold segments back (so a
// download stays running as long as a test needs) and that answers the
// page's cross-origin requests.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

// Runs ffmpeg on its test picture (`size`, 25 frames a second) and a 440 Hz
// tone, `seconds` long, with `outputs` (the encoding and where it goes) after them.
function encodeTestSource(seconds, outputs, { size = '320x240' } = {}) {
  const result = spawnSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=25`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-t', String(seconds), ...outputs,
  ], { encoding: 'utf8', timeout: 60000 });
  if (result.status !== 0) throw new Error(`ffmpeg failed: ${result.stderr || result.error}`);
}

// An H.264/AAC stream of `seconds` one-second segments in `dir`.
function makeHls(dir, seconds = 8, { size = '320x240' } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  encodeTestSource(seconds, [
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25',
    '-c:a', 'aac', '-b:a', '64k', '-hls_time', '1', '-hls_playlist_type', 'vod',
    '-hls_segment_filename', path.join(dir, 'seg%03d.ts'), path.join(dir, 'index.m3u8'),
  ], { size });
  return path.join(dir, 'index.m3u8');
}

// A DASH presentation as yt-dlp sees on a site: two video sizes and one audio
// track apart (ffmpeg's DASH muxer), plus English and French WebVTT tracks
// added as text adaptation sets. Answers the manifest's path.
function makeDash(dir, seconds = 4) {
  fs.mkdirSync(dir, { recursive: true });
  const manifest = path.join(dir, 'manifest.mpd');
  encodeTestSource(seconds, [
    '-map', '0:v', '-map', '0:v', '-map', '1:a',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-s:v:0', '320x240', '-s:v:1', '160x120',
    '-c:a', 'aac', '-b:a', '64k', '-f', 'dash', '-seg_duration', '1', '-adaptation_sets', 'id=0,streams=v id=1,streams=a', manifest,
  ]);
  const cues = { en: ['Hello', 'World'], fr: ['Bonjour', 'Monde'] };
  let text = '';
  for (const [lang, [a, b]] of Object.entries(cues)) {
    fs.writeFileSync(path.join(dir, `${lang}.vtt`), `WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n${a}\n\n00:00:02.000 --> 00:00:03.900\n${b}\n`);
    text += `<AdaptationSet contentType="text" mimeType="text/vtt" lang="${lang}"><Representation id="sub-${lang}" bandwidth="256"><BaseURL>${lang}.vtt</BaseURL></Representation></AdaptationSet>`;
  }
  fs.writeFileSync(manifest, fs.readFileSync(manifest, 'utf8').replace('</Period>', `${text}</Period>`));
  return manifest;
}

// A DASH presentation whose video comes in H.264 (320x240 and 160x120) and
// in VP9 (320x240), so a format list holds codecs native to the player and
// one that is not. Answers the manifest's path.
function makeMixedDash(dir, seconds = 2) {
  fs.mkdirSync(dir, { recursive: true });
  const manifest = path.join(dir, 'manifest.mpd');
  encodeTestSource(seconds, [
    '-map', '0:v', '-map', '0:v', '-map', '0:v', '-map', '1:a',
    '-c:v:0', 'libx264', '-c:v:1', 'libx264', '-s:v:1', '160x120', '-c:v:2', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v:2', '200k',
    '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-b:a', '64k',
    '-f', 'dash', '-seg_duration', '1', '-adaptation_sets', 'id=0,streams=0,1 id=1,streams=3 id=2,streams=2', manifest,
  ]);
  return manifest;
}

const TYPES = { '.m3u8': 'application/vnd.apple.mpegurl', '.ts': 'video/mp2t', '.html': 'text/html', '.jpg': 'image/jpeg', '.mp4': 'video/mp4',
  '.mpd': 'application/dash+xml', '.m4s': 'video/iso.segment', '.vtt': 'text/vtt', '.webm': 'video/webm' };

// Serves `root`. Segment files numbered `holdFrom` or above wait until
// `release()`. Under `/slow/<tag>/` the files of `root/slow/` are served
// with segment n answered n x `staggerMs` after the first request of that
// tag, so each download (one tag each) moves on step by step; the tag
// "held" gets no segment until `release()`.
async function serveMedia(root, { holdFrom = Infinity, staggerMs = 0 } = {}) {
  const held = [];
  const requests = [];
  const firstSeen = new Map();
  let released = false;
  const releasedTags = new Set();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(`${req.method} ${url.pathname}${req.headers.range ? ' ' + req.headers.range : ''}`);
    const slowTag = /^\/slow\/([^/]+)\//.exec(url.pathname);
    const relative = slowTag ? url.pathname.replace(/^\/slow\/[^/]+\//, '/slow/') : url.pathname;
    if (slowTag && !firstSeen.has(slowTag[1])) firstSeen.set(slowTag[1], Date.now());
    const file = path.join(root, decodeURIComponent(relative));
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404, { 'access-control-allow-origin': '*' });
      return res.end();
    }
    const send = () => {
      // The test may have ended and removed its files while an answer waited.
      if (res.destroyed || !fs.existsSync(file)) return res.destroy();
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'access-control-allow-origin': '*' });
      res.end(fs.readFileSync(file));
    };
    const index = /seg(\d+)\.ts$/.exec(file);
    const due = slowTag && staggerMs ? firstSeen.get(slowTag[1]) + Number(index?.[1] ?? 0) * staggerMs - Date.now() : 0;
    const later = () => (due > 0 ? setTimeout(send, due) : send());
    // Under the tag "held" no segment comes until `release()`.
    const tagHold = /hold(\d+)$/.exec(slowTag?.[1] ?? '');
    const holding = index && !released && (Number(index[1]) >= holdFrom || slowTag?.[1] === 'held' ||
      (tagHold && !releasedTags.has(slowTag[1]) && Number(index[1]) >= Number(tagHold[1])));
    if (holding) held.push({ tag: slowTag?.[1], go: later });
    else if (index) later();
    else send();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    requests,
    // Everything held, or with a tag only what that tag holds.
    release(tag) {
      if (tag === undefined) released = true;
      else releasedTags.add(tag);
      const now = held.filter((h) => tag === undefined || h.tag === tag);
      held.splice(0, held.length, ...held.filter((h) => !now.includes(h)));
      for (const h of now) h.go();
    },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

// A fake ingestion endpoint of the error-reporting service: keeps every
// envelope it is sent, each as its list of JSON items.
async function fakeReportingService() {
  const envelopes = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.method === 'POST' && /\/api\/\d+\/envelope\//.test(req.url)) {
        envelopes.push(body.split('\n').filter(Boolean).map((line) => { try { return JSON.parse(line); } catch { return line; } }));
      }
      res.writeHead(200, { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*', 'content-type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    dsn: `http://0123456789abcdef0123456789abcdef@127.0.0.1:${port}/7`,
    envelopes,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

// A site that refuses every download, as a site that blocks the downloader would.
async function forbiddingSite() {
  const server = http.createServer((req, res) => {
    res.writeHead(403, { 'content-type': 'text/plain' });
    res.end('forbidden');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

module.exports = { makeHls, makeDash, makeMixedDash, serveMedia, fakeReportingService, forbiddingSite };
