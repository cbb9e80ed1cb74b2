'use strict';
// Runs the real application in a private desktop for one test file: its own
// X server (Xvfb), its own session bus, its own home and runtime folders, and
// WebKitWebDriver attached to the application's window.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Builder } = require('selenium-webdriver');

const APP = process.env.MIVO_APP_BINARY;
const ARTIFACTS = process.env.MIVO_E2E_ARTIFACTS || os.tmpdir();
const PYTHON = '/usr/bin/python3';
const LIB = __dirname;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` until it returns a truthy value or `ms` pass.
async function waitFor(what, check, ms = 20000, every = 50) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(every);
  }
}

// `promise`, or a failure naming `what` when it has not settled within `ms`.
function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function firstLine(stream, what, ms = 10000) {
  return new Promise((resolve, reject) => {
    let buffer = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), ms);
    stream.on('data', (chunk) => {
      buffer += chunk;
      const end = buffer.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(buffer.slice(0, end).trim());
      }
    });
  });
}

// A child process whose output is kept for assertions and saved for the logs.
class Child {
  constructor(name, command, args, options) {
    this.name = name;
    this.stdout = '';
    this.stderr = '';
    this.proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.proc.stdout.on('data', (d) => (this.stdout += d));
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
  }
  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }
  async stop() {
    if (this.running) this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.running && this.proc.kill('SIGKILL'), 3000);
    await this.exited;
    clearTimeout(timer);
  }
}

class Desktop {
  // `tray`: run the fake tray host, notification server and file manager.
  // `windowManager`: run a window manager (Openbox), which frames, maps and closes the windows as
  // on a user's desktop; without one, windows are mapped as their program asks.
  static async start(name, { tray = false, windowManager = false } = {}) {
    const desktop = new Desktop(name);
    try {
      await desktop.startX();
      await desktop.startBus();
      if (tray) await desktop.startDesktopServices();
      if (windowManager) await desktop.startWindowManager();
    } catch (error) {
      await desktop.stop();
      throw error;
    }
    return desktop;
  }

  constructor(name) {
    this.name = name;
    this.children = [];
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), `mivo-e2e-${name}-`));
    for (const dir of ['home', 'data', 'config', 'cache', 'run']) fs.mkdirSync(path.join(this.root, dir), { mode: 0o700 });
    this.dataDir = path.join(this.root, 'data', 'app.corvalent.mivo');
    this.openLog = path.join(this.root, 'opened.log');
    this.desktopLog = path.join(this.root, 'desktop-events.jsonl');
    fs.writeFileSync(this.openLog, '');
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  }

  async startX() {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    this.xserver = xvfb;
    this.children.push({
      name: 'Xvfb',
      stop: async () => {
        xvfb.kill('SIGCONT');
        xvfb.kill();
      },
    });
    this.display = ':' + (await firstLine(xvfb.stdio[3], 'Xvfb'));
  }

  // Stops the X server until released: for that moment it reads no request, as on a busy machine.
  holdXServer() {
    this.xserver.kill('SIGSTOP');
  }

  releaseXServer() {
    this.xserver.kill('SIGCONT');
  }

  async startWindowManager() {
    const wm = new Child('openbox', 'openbox', ['--sm-disable'], { env: this.env() });
    this.children.push(wm);
    await waitFor('the window manager', async () => (await this.helper('x11_window.py', 'wm')) !== '');
  }

  async startBus() {
    const bus = new Child('dbus', 'dbus-daemon', ['--session', '--nofork', '--print-address=1'], {});
    this.children.push(bus);
    this.busAddress = await firstLine(bus.proc.stdout, 'dbus-daemon');
  }

  async startDesktopServices() {
    const services = new Child('desktop services', PYTHON, [path.join(LIB, 'desktop_bus.py'), 'serve', this.desktopLog], {
      env: this.env(),
    });
    this.children.push(services);
    await firstLine(services.proc.stdout, 'the fake desktop services');
  }

  // The environment of every program of this desktop.
  env(extra = {}) {
    return {
      PATH: `${path.join(LIB, 'fakebin')}:${process.env.PATH}`,
      HOME: path.join(this.root, 'home'),
      XDG_DATA_HOME: path.join(this.root, 'data'),
      XDG_CONFIG_HOME: path.join(this.root, 'config'),
      XDG_CACHE_HOME: path.join(this.root, 'cache'),
      XDG_RUNTIME_DIR: path.join(this.root, 'run'),
      DISPLAY: this.display,
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      MIVO_TEST_OPEN_LOG: this.openLog,
      LANG: 'C.UTF-8',
      // Whatever the programs would fetch from outside goes to a closed port
      // on this machine instead; loopback addresses are reached directly.
      ...Object.fromEntries(
        ['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY'].map((k) => [k, 'http://127.0.0.1:9']),
      ),
      no_proxy: '127.0.0.1,localhost,::1',
      NO_PROXY: '127.0.0.1,localhost,::1',
      ...extra,
    };
  }

  // Starts the application under automation and attaches a WebDriver
  // session to its window.
  async launchApp(extraEnv = {}) {
    this.inspectorPort = await freePort();
    this.app = new Child('mivo', APP, [], {
      env: this.env({ MIVO_AUTOMATION: '1', WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${this.inspectorPort}`, ...extraEnv }),
    });
    this.children.push(this.app);
    return this.attachDriver();
  }

  // A new WebDriver session on the application that listens on the
  // inspector port (also one that replaced the first process).
  async attachDriver() {
    const driverPort = await freePort();
    const driver = new Child('WebKitWebDriver', 'WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${this.inspectorPort}`], {
      env: this.env(),
    });
    this.children.push(driver);
    await waitFor('WebKitWebDriver', async () => (await fetch(`http://127.0.0.1:${driverPort}/status`)).ok);
    // One request for a session at a time: one given up on while the
    // application was still starting may yet take the window's only
    // automation session, so a slow one is waited for, and only a refused
    // one is asked again. A loaded machine may take long to start the window.
    let pending = null;
    const session = () => {
      pending ??= new Builder().usingServer(`http://127.0.0.1:${driverPort}`).forBrowser('Mivo').build().catch((error) => {
        pending = null;
        throw error;
      });
      return pending;
    };
    this.driver = await waitFor('a WebDriver session', () => within(10000, 'WebDriver to answer', session()), 90000, 200);
    await this.waitForPage();
    return this.driver;
  }

  // Starts the application as a user would: no automation, no WebDriver.
  startApp() {
    this.app = new Child('mivo', APP, [], { env: this.env() });
    this.children.push(this.app);
    return this.app;
  }

  // Runs the application once more without automation, as a user would.
  async launchAgain() {
    const second = new Child('mivo (second launch)', APP, [], { env: this.env() });
    this.children.push(second);
    return within(15000, 'the second launch to end', second.exited);
  }

  // Runs `script` in the page without waiting for WebDriver's answer, for
  // calls that end the process (a driver may never answer those).
  fireAndForget(script) {
    this.driver.executeScript(script).catch(() => {});
  }

  async waitForPage() {
    await waitFor('the application page', async () =>
      (await this.driver.executeScript('return document.readyState === "complete" && location.href')) || false,
    );
  }

  // Reloads the page and waits for the new document. The old one is marked first:
  // on a busy machine it can still answer "complete" for a while after the reload
  // was asked for, and whatever a test sets up in it is lost with it.
  async reloadPage(before = '') {
    await this.driver.executeScript(`window.__mivoOldPage = true; ${before}; location.reload()`);
    await waitFor('the reloaded page', async () =>
      (await this.driver.executeScript('return !window.__mivoOldPage && document.readyState === "complete" && location.href')) || false,
    );
  }

  // The first start offers the browser-extension setup over the whole window,
  // in the way of pointer clicks and typing. Tests of other screens close it
  // with "Skip for now", which is remembered for later pages of this run.
  async skipExtensionSetup() {
    const dialog = '[data-dialog="extension-setup"]';
    const shown = () => this.driver.executeScript('return !!document.querySelector(arguments[0])', dialog);
    if ((await this.driver.executeScript("return localStorage.getItem('mivo_ext_onboarding_done')")) !== null) return;
    await waitFor('the extension setup dialog', shown, 60000);
    await this.driver.executeScript('document.querySelector(arguments[0] + \' [data-ext="skip"]\').click()', dialog);
    await waitFor('the extension setup dialog to close', async () => !(await shown()));
  }

  // Calls a command through the page's bridge: {ok: value} or {err: text}.
  invoke(command, args) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__MIVO__.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err }));`,
      command,
      args ?? {},
    );
  }

  opened() {
    return fs.readFileSync(this.openLog, 'utf8').split('\n').filter(Boolean);
  }

  desktopEvents() {
    if (!fs.existsSync(this.desktopLog)) return [];
    return fs.readFileSync(this.desktopLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  // Runs a helper of lib/ (desktop_bus.py or x11_window.py) in this desktop.
  helper(script, ...args) {
    return new Promise((resolve, reject) => {
      const child = new Child(script, PYTHON, [path.join(LIB, script), ...args], { env: this.env() });
      child.exited.then(({ code }) =>
        code === 0 ? resolve(child.stdout.trim()) : reject(new Error(`${script} ${args.join(' ')}: ${child.stderr}`)),
      );
    });
  }

  async screenshot(name) {
    // A theme or state switched just now may still be fading (colour transitions of 150-200 ms);
    // the picture shows where it settles, as a user sees it. Endless animations (spinners) go on.
    await this.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const fading = document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}));
      Promise.race([Promise.all(fading), new Promise((r) => setTimeout(r, 2000))])
        .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));`);
    const png = await this.driver.takeScreenshot();
    const file = path.join(ARTIFACTS, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  async stop() {
    // A driver whose application has ended waits long for it; skip it then.
    if (this.driver && this.app?.running) await this.driver.quit().catch(() => {});

    for (const child of this.children.reverse()) await child.stop().catch(() => {});
    for (const child of this.children) {
      if (child.stderr || child.stdout)
        fs.writeFileSync(path.join(ARTIFACTS, `${this.name}-${child.name.replace(/\W+/g, '_')}.log`), child.stdout + child.stderr);
    }
    // A Python process the application started in a process group of its own (the check of a yt-dlp
    // being laid out) outlives it and goes on writing byte-code caches into the runtime's folder.
    for (const pid of processesUnder(this.root)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 20 });
  }
}

// The processes whose command line names a path inside `root`.
function processesUnder(root) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(root)) found.push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  return found;
}

module.exports = { Desktop, Child, freePort, sleep, waitFor, within, APP, ARTIFACTS };
