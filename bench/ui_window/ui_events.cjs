'use strict';
// The interface under load in the real window: 300 tasks, each getting two
// progress events a second from the native side, measured on the Downloads
// screen (300 tasks) against a peer in the same run — the same events while
// a screen without cards is shown. Prints the delay from an event's emission
// to the task store's update (p95), the web process's CPU share, the gaps
// between animation frames (p95), the first draw of the screen listing 300 tasks, and the ratios.
//
//   MIVO_APP_BINARY=build/app/mivo NODE_PATH=build/app/tests/e2e-deps/node_modules \
//     node bench/ui_window/ui_events.cjs
const fs = require('node:fs');
const path = require('node:path');
const { Desktop, waitFor, sleep } = require('../../app/tests/e2e/lib/harness.cjs');

const TASKS = 300;
const SECONDS = 10;
const TICK = Number(require('node:child_process').execSync('getconf CLK_TCK')) || 100;

const ids = Array.from({ length: TASKS }, (_, i) => `bench-${String(i).padStart(3, '0')}`);

function descendants(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const out = [];
  const walk = (pid) => (children.get(pid) ?? []).forEach((c) => { out.push(c); walk(c); });
  walk(root);
  return out;
}

// CPU seconds used so far by the application's web content processes.
function webCpu(appPid) {
  let ticks = 0;
  for (const pid of descendants(appPid)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (!/WebKitWebProces|WebProcess/.test(comm)) continue;
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {}
  }
  return ticks / TICK;
}

const pct = (list, p) => {
  if (!list.length) return NaN;
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

async function main() {
  const desktop = await Desktop.start('bench-ui');
  try {
    const driver = await desktop.launchApp();
    const page = (script, ...args) => driver.executeScript(script, ...args);
    const run = (script, ...args) => driver.executeAsyncScript(script, ...args);
    await page('location.reload()');
    await sleep(200);
    await desktop.waitForPage();
    await waitFor('the core', () => page('return !!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")'));
    // The extension set-up offered at a first start would cover the cards; a user closes it once.
    await desktop.skipExtensionSetup();

    // 300 tasks reach the store the way the back end announces them.
    await desktop.invoke('plugin:test|emit_paced', {
      event: 'mivo-event', rounds: 1, interval_ms: 300, payloads: ids.map((task_id) => ({ type: 'TaskAdded', task_id, kind: 'm3u8' })),
    });
    await desktop.invoke('plugin:test|emit_paced', {
      event: 'mivo-event', rounds: 1, interval_ms: 300, payloads: ids.map((task_id) => ({ type: 'TaskStarted', task_id })),
    });
    // The list draws the cards in view; it holds all of them.
    const drawn = `document.querySelector('[data-list=tasks]')?.dataset.count === '${TASKS}' && document.querySelectorAll('[data-task]').length > 0`;
    await waitFor('300 tasks listed', () => page(`return ${drawn}`), 60000);

    // First draw of the screen with its 300 tasks, coming from another screen.
    const draws = [];
    for (let i = 0; i < 3; i++) {
      await page('document.querySelector(\'a[href="/settings"]\').click()');
      await waitFor('the other screen', () => page('return !document.querySelector("[data-screen=downloads]")'));
      await sleep(300);
      draws.push(await run(`const done = arguments[arguments.length - 1];
        const t0 = performance.now();
        document.querySelector('a[href="/"]').click();
        const check = () => ${drawn}
          ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(check);
        requestAnimationFrame(check);`));
    }

    // One phase: SECONDS of progress events, two per task per second.
    async function phase(route) {
      await page(`document.querySelector('a[href="${route}"]').click()`);
      await sleep(500);
      await run(`const done = arguments[arguments.length - 1];
        window.__bench = { delays: [], gaps: [], last: performance.now(), on: true };
        const frame = (t) => { const b = window.__bench; if (!b.on) return; b.gaps.push(t - b.last); b.last = t; requestAnimationFrame(frame); };
        requestAnimationFrame(frame);
        window.__MIVO__.listen('mivo-event', (e) => {
          if (e.payload.type === 'Progress' && e.payload.sent_ms) window.__bench.delays.push(Date.now() - e.payload.sent_ms);
        }).then((id) => { window.__bench.listener = id; done(); });`);
      const cpu0 = webCpu(desktop.app.proc.pid);
      const t0 = Date.now();
      for (let round = 0; round < SECONDS * 2; round++) {
        const progress = (round + 1) / (SECONDS * 2 + 1);
        await desktop.invoke('plugin:test|emit_paced', {
          event: 'mivo-event', rounds: 1, interval_ms: 500,
          payloads: ids.map((task_id, i) => ({ type: 'Progress', task_id, progress, speed: 100000 + i * 37 + round * 1000, eta: (round + 1) * 65536 })),
        });
      }
      const wall = (Date.now() - t0) / 1000;
      const cpu = (webCpu(desktop.app.proc.pid) - cpu0) / wall;
      await sleep(300);
      const { delays, gaps } = await run(`const done = arguments[arguments.length - 1];
        const b = window.__bench; b.on = false;
        window.__MIVO__.unlisten('mivo-event', b.listener).then(() => done({ delays: b.delays, gaps: b.gaps.slice(2) }));`);
      return { route, events: delays.length, delayP95: pct(delays, 95), delayP50: pct(delays, 50), cpu, gapP95: pct(gaps, 95), wall };
    }

    const cards = await phase('/');
    const peer = await phase('/settings');
    const out = {
      firstDrawMs: draws.map((d) => Math.round(d)),
      downloads: cards,
      peer,
      ratios: {
        delayP95: cards.delayP95 / Math.max(peer.delayP95, 1),
        cpu: cards.cpu / Math.max(peer.cpu, 0.001),
        gapP95: cards.gapP95 / Math.max(peer.gapP95, 1),
      },
    };
    console.log(JSON.stringify(out, null, 2));
    fs.mkdirSync(process.env.MIVO_E2E_ARTIFACTS || '.', { recursive: true });
    fs.writeFileSync(path.join(process.env.MIVO_E2E_ARTIFACTS || '.', 'ui-bench.json'), JSON.stringify(out, null, 2));
  } finally {
    await desktop.stop();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
