'use strict';
// The Feedback screen in the real window against the real back end: feedback
// reaching a fake ingestion endpoint of the error-reporting service, the
// diagnostic packs that real failed downloads record, their review, upload
// (the pack goes only once the service accepted it) and dismissal, a failed
// card's "Report Issue", and screenshots in light, dark and Japanese.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { By } = require('selenium-webdriver');
const { Desktop, waitFor } = require('./lib/harness.cjs');
const { fakeReportingService, forbiddingSite } = require('./ui-media.cjs');
const { screenHelpers } = require('./lib/screens.cjs');

let desktop;
let driver;
let reporting;
let gate;
let forbidding;

const { page, click, shot, shotInThemes, downloadsReady, go, toDownloads } = screenHelpers(() => driver, () => desktop);
const text = (selector) => page('return document.querySelector(arguments[0])?.textContent ?? null', selector);
const packs = async () => (await desktop.invoke('plugin:mivo|list_diagnostic_packs')).ok;
const rows = () => page('return [...document.querySelectorAll("[data-pack]")].map((r) => r.dataset.pack)');
const feedbackItems = () => reporting.envelopes.flat().filter((item) => item?.contexts?.feedback);

// In front of the fake service: passes reports on, holds them until released, or refuses them.
async function reportingGate(upstream) {
  const target = new URL(upstream.dsn);
  const state = { mode: 'open', held: [], seen: 0 };
  const pass = (req, body, res) => {
    const out = http.request({ host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on('error', () => res.destroy());
    out.end(body);
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (req.method !== 'POST') return pass(req, body, res);
      // Only user reports are held or refused; the client's other envelopes pass.
      if (!body.includes('"type":"feedback"')) return pass(req, body, res);
      state.seen++;
      if (state.mode === 'refuse') {
        res.writeHead(500, { 'access-control-allow-origin': '*' });
        return res.end();
      }
      if (state.mode === 'hold') return state.held.push(() => pass(req, body, res));
      pass(req, body, res);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    state,
    dsn: `${target.protocol}//${target.username}@127.0.0.1:${server.address().port}${target.pathname}`,
    open() {
      state.mode = 'open';
      for (const go of state.held.splice(0)) go();
    },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

// A real download that the site refuses; its failure records a diagnostic pack.
async function failedDownload(name) {
  const manifest = {
    version: 1,
    options: { retry_max_attempts: 0 },
    files: [{ url: `${forbidding.base}/media/${name}.mp4?token=secret-${name}`, headers: { Referer: `${forbidding.base}/watch/${name}`, Cookie: 'session=abcdef' } }],
  };
  const id = (await desktop.invoke('plugin:mivo|add_custom_task', { manifestJson: JSON.stringify(manifest) })).ok;
  assert.ok(id, `task for ${name}`);
  // The pack keeps scheme, host and path: no port, no query.
  const url = `http://127.0.0.1/media/${name}.mp4`;
  const pack = await waitFor(`the diagnostic pack of ${name}`, async () => (await packs()).find((p) => p.url === url), 30000);
  return { id, url, pack };
}

// Every visit starts afresh, so the screen is entered from Downloads each time.
async function openFeedback() {
  await toDownloads();
  await go('/feedback', 'document.querySelector("[data-screen=feedback]")?.dataset.packsRead === "true"');
}

// Reloads on the Downloads screen, which proves the core started again.
async function reload() {
  await waitFor('the sidebar', () => page('return !!document.querySelector(\'a[href="/"]\')'));
  await click('a[href="/"]');
  await waitFor('the Downloads screen', () => page('return !!document.querySelector("[data-screen=downloads]")'));
  await desktop.reloadPage();
  await downloadsReady();
}

async function type(message) {
  const box = await driver.findElement(By.css('#feedback-message'));
  await box.clear();
  await box.sendKeys(message);
}

before(async () => {
  reporting = await fakeReportingService();
  gate = await reportingGate(reporting);
  forbidding = await forbiddingSite();
  desktop = await Desktop.start('screens-feedback');
  driver = await desktop.launchApp();
  await desktop.waitForPage();
  // The reporting address is a build setting; under WebDriver the page takes a test's own.
  await page('localStorage.setItem("mivo-test-reporting-dsn", arguments[0])', gate.dsn);
  // The extension setup dialog of a first start is not what this test looks at.
  await page('localStorage.setItem("mivo_ext_onboarding_done", "1")');
  await reload();
});

after(async () => {
  await desktop?.stop();
  await gate?.close();
  await reporting?.close();
  await forbidding?.close();
});

test('the category and the message reach the reporting service as "[bug] msg" from "Anonymous"', async () => {
  await openFeedback();
  assert.equal(await page('return !!document.querySelector("[data-anomaly]")'), false);
  assert.equal(await page('return document.querySelector("[data-action=send]").disabled'), true);
  await type('   ');
  assert.equal(await page('return document.querySelector("[data-action=send]").disabled'), true);
  await type('msg');
  assert.equal(await page('return document.querySelector("#feedback-category").value'), 'bug');
  await click('[data-action=send]');
  const item = await waitFor('the feedback at the service', () => feedbackItems().find((i) => i.contexts.feedback.message === '[bug] msg'), 20000);
  assert.equal(item.contexts.feedback.name, 'Anonymous');
  assert.equal(item.type, 'feedback');
  await waitFor('the thanks', async () => (await text('[data-notice=sent]')) === 'Thanks for your feedback!');
  assert.equal(await page('return document.querySelector("#feedback-message").value'), '');
  await shot('screens-feedback-sent-light');

  // Another category, chosen in the list.
  await page(`const list = document.querySelector('#feedback-category'); list.value = 'suggestion';
    list.dispatchEvent(new Event('change', { bubbles: true }));`);
  await type('more themes');
  await click('[data-action=send]');
  await waitFor('the suggestion at the service', () => feedbackItems().some((i) => i.contexts.feedback.message === '[suggestion] more themes'), 20000);
});

let upload;
let dismiss;

test('packs that real failed downloads recorded are listed in the anomaly block', async () => {
  upload = await failedDownload('upload-me');
  dismiss = await failedDownload('dismiss-me');
  await openFeedback();
  await waitFor('both packs listed', async () => {
    const listed = await rows();
    return listed.includes(upload.pack.id) && listed.includes(dismiss.pack.id);
  });
  assert.deepEqual(await rows(), (await packs()).map((p) => p.id));
  const row = (id, part) => text(`[data-pack="${id}"] [data-${part}]`);
  assert.equal(await row(upload.pack.id, 'platform'), '127.0.0.1');
  // The kind of failure in the interface's words, its code name kept beside the text.
  assert.equal(upload.pack.error_kind, 'Status');
  assert.equal(await row(upload.pack.id, 'kind'), 'Refused by the server');
  assert.equal(await page(`return document.querySelector('[data-pack="${upload.pack.id}"] [data-kind]').dataset.kind`), 'Status');
  assert.equal(await row(upload.pack.id, 'http'), 'HTTP 403');
  assert.match(await text('[data-subtitle]'), /^\s*2 diagnostic report\(s\) from recent download failures/);
  await shotInThemes('screens-feedback-anomaly');
});

test('review shows the pack field by field, with header lengths and no query or header values', async () => {
  await openFeedback();
  await click(`[data-pack="${upload.pack.id}"] [data-action=review]`);
  await waitFor('the review dialog', () => page('return !!document.querySelector("[data-dialog=diagnostic-review]")'));
  const field = (name) => text(`[data-field=${name}]`);
  const p = upload.pack;
  assert.equal(await field('platform'), '127.0.0.1');
  assert.equal(await field('url'), upload.url);
  assert.equal(await field('engine'), p.engine);
  assert.equal((await field('error')).replace(/\s+/g, ' '), `Refused by the server ${p.error_domain}/${p.error_kind} (${p.error_code})`);
  assert.equal(await field('http'), '403');
  assert.equal(await field('message'), p.error_message);
  assert.equal(await field('os'), p.os_type);
  const headers = await page('return [...document.querySelectorAll("[data-header]")].map((h) => h.textContent.replace(/\\s+/g, " ").trim())');
  assert.deepEqual(headers, ['Cookie: [len:14]', `Referer: [len:${`${forbidding.base}/watch/upload-me`.length}]`]);
  const dialog = await text('[data-dialog=diagnostic-review]');
  assert.ok(!dialog.includes('secret') && !dialog.includes('abcdef'), dialog);
  await shot('screens-feedback-review-light');
  await page('document.documentElement.classList.add("dark")');
  await shot('screens-feedback-review-dark');
  await page('document.documentElement.classList.remove("dark")');
  await click('[data-dialog=diagnostic-review] [data-action=cancel]');
  await waitFor('the dialog closed', () => page('return !document.querySelector("[data-dialog=diagnostic-review]")'));
});

test('upload: refused, the pack stays; accepted, only then is it deleted', async () => {
  await openFeedback();
  const diagnosticAt = (url) => feedbackItems().find((i) => i.contexts.feedback.name === 'Diagnostic Pack' && i.contexts.feedback.message.includes(url));

  gate.state.mode = 'refuse';
  await click(`[data-pack="${upload.pack.id}"] [data-action=review]`);
  await waitFor('the review dialog', () => page('return !!document.querySelector("[data-dialog=diagnostic-review]")'));
  await click('[data-action=upload]');
  await waitFor('the refusal told', async () => (await text('[data-upload-failure]')) === 'The report could not be sent. Please try again.', 40000);
  assert.ok((await packs()).some((p) => p.id === upload.pack.id));
  assert.ok((await rows()).includes(upload.pack.id));

  gate.state.mode = 'hold';
  const seen = gate.state.seen;
  await click('[data-action=upload]');
  await waitFor('the report at the service, held', () => gate.state.held.length > 0 && gate.state.seen > seen, 20000);
  assert.equal(await text('[data-action=upload]'), 'Uploading...');
  assert.ok((await packs()).some((p) => p.id === upload.pack.id), 'the pack stays until the service answered');
  gate.open();

  const item = await waitFor('the diagnostic report at the service', () => diagnosticAt(upload.url), 20000);
  const message = item.contexts.feedback.message;
  assert.match(message, /^\[diagnostic\] Platform: 127\.0\.0\.1\n/);
  assert.ok(message.includes('\nHTTP Status: 403\n'), message);
  assert.ok(!message.includes('secret') && !message.includes('abcdef'), message);
  await waitFor('the pack deleted in the back end', async () => !(await packs()).some((p) => p.id === upload.pack.id));
  await waitFor('the dialog closed and the thanks shown', async () =>
    (await page('return !document.querySelector("[data-dialog=diagnostic-review]")')) &&
    (await text('[data-notice=upload-sent]')) === 'Report sent. Thank you!');
  assert.ok(!(await rows()).includes(upload.pack.id));
  await shot('screens-feedback-uploaded-light');
});

test('dismiss deletes the pack without sending it; the block goes with the last pack', async () => {
  await openFeedback();
  await click(`[data-pack="${dismiss.pack.id}"] [data-action=dismiss]`);
  await waitFor('the pack gone from the screen', async () => !(await rows()).includes(dismiss.pack.id));
  await waitFor('the pack deleted in the back end', async () => !(await packs()).some((p) => p.id === dismiss.pack.id));
  // Every pack of this run came from this test, so that was the last one.
  assert.deepEqual(await packs(), []);
  await waitFor('the block gone', () => page('return !document.querySelector("[data-anomaly]")'));
  assert.ok(!feedbackItems().some((i) => i.contexts.feedback.message.includes(dismiss.url)));
});

test('"Report Issue" on a failed card pre-fills the message as a bug report', async () => {
  await click('a[href="/"]');
  await waitFor('the failed card', () => page('return !!document.querySelector(`[data-task="${arguments[0]}"][data-status=failed]`)', upload.id));
  await click(`[data-task="${upload.id}"] [data-action=error-details]`);
  await click('[data-dialog="error"] [data-action="report"]');
  await waitFor('the Feedback screen', () => page('return !!document.querySelector("[data-screen=feedback]")'));
  const draft = await page('return document.querySelector("#feedback-message").value');
  const lines = draft.split('\n');
  assert.equal(lines[0], '[Download Error]');
  assert.ok(lines.some((l) => l.startsWith('URL: ')), draft);
  assert.match(draft, /403/);
  assert.equal(await page('return document.querySelector("#feedback-category").value'), 'bug');
  await click('[data-action=send]');
  const item = await waitFor('the report at the service', () => feedbackItems().find((i) => i.contexts.feedback.message === `[bug] ${draft}`), 20000);
  assert.equal(item.contexts.feedback.name, 'Anonymous');
});

test('in Japanese: the screen, the anomaly block and the review dialog', async () => {
  const record = (await desktop.invoke('plugin:mivo|get_settings')).ok;
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'ja' }) });
  const ja = await failedDownload('japanese');
  await reload();
  await openFeedback();
  await waitFor('Japanese texts', async () => (await text('[data-screen=feedback] h1')) === 'フィードバックを送信');
  await waitFor('the pack listed', async () => (await rows()).includes(ja.pack.id));
  assert.equal(await text(`[data-pack="${ja.pack.id}"] [data-kind]`), 'サーバーが拒否');
  await page(`const box = document.querySelector('#feedback-message'); box.value = arguments[0];
    box.dispatchEvent(new Event('input', { bubbles: true }));`, 'ダウンロードが途中で止まります');
  await shot('screens-feedback-ja');
  await click(`[data-pack="${ja.pack.id}"] [data-action=review]`);
  await waitFor('the review dialog', () => page('return !!document.querySelector("[data-dialog=diagnostic-review]")'));
  assert.equal(await text('#diagnostic-review-title'), '診断レポート');
  // Every label and the kind of failure in Japanese too.
  const labels = await page('return [...document.querySelectorAll("[data-dialog=diagnostic-review] dt")].map((d) => d.textContent.trim())');
  assert.deepEqual(labels.filter((l) => /^[A-Za-z ]+$/.test(l) && l !== 'URL'), [], labels.join(', '));
  assert.match(await text('[data-dialog=diagnostic-review] [data-field=error]'), /^サーバーが拒否/);
  await shot('screens-feedback-review-ja');
  await desktop.invoke('plugin:mivo|update_settings', { settingsJson: JSON.stringify({ ...record, locale: 'en' }) });
});
