// Starts the real korven (and korven-devsim) for the browser tests, with the
// console installed into a temporary web root, and drives Debian's chromium.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.KORVEN_SOURCE_DIR || path.resolve(here, '../..');
export const BUILD_DIR = process.env.KORVEN_BUILD_DIR || path.join(SOURCE_DIR, 'build');
export const KORVEN_BIN = process.env.KORVEN_BIN || path.join(BUILD_DIR, 'korven');
export const DEVSIM_BIN = path.join(BUILD_DIR, 'tools/devsim/korven-devsim');
export const CHROMIUM = process.env.KORVEN_CHROMIUM || '/usr/bin/chromium';
export const SDK_IMAGE = 'registry.example.com/korven/orb_sdk:orb_sdk_1.0';
export const DEVICE_PASSWORD = 'pw';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, f, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function exited(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(true);
    const id = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(id);
      resolve(true);
    });
  });
}

// One korven in a working directory of its own; restarts keep the directory
// and the port, as an operator's restart would.
export class Korven {
  constructor(env = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korven-web-'));
    this.env = env;
    this.child = null;
    this.starts = 0;
    execFileSync(path.join(SOURCE_DIR, 'scripts/install-web.sh'), [path.join(this.dir, 'html')]);
  }

  url(p = '/') {
    return `http://127.0.0.1:${this.port}${p}`;
  }

  async start() {
    if (!this.port) this.port = await freePort();
    const env = { ...process.env, ...this.env, KORVEN_PROXY_HTTP_PORT: String(this.port) };
    if (!('KORVEN_INIT_ADMIN_PWD' in this.env)) delete env.KORVEN_INIT_ADMIN_PWD;
    const n = ++this.starts;
    const out = fs.openSync(path.join(this.dir, `korven${n}.out`), 'w');
    this.child = spawn(KORVEN_BIN, [], { cwd: this.dir, env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    await waitFor('korven to answer', async () => {
      if (this.child.exitCode !== null) throw new Error(`korven exited: ${this.log()}`);
      try {
        const res = await fetch(this.url('/ajax.php'));
        return (await res.text()) === 'VESTRAL API SERVER';
      } catch {
        return false;
      }
    });
  }

  async stop() {
    if (!this.child) return;
    this.child.kill('SIGTERM');
    if (!(await exited(this.child, 10000))) {
      this.child.kill('SIGKILL');
      await exited(this.child, 5000);
    }
    this.child = null;
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.dir, 'korven.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // The password written on the first start when none was configured.
  async initialPassword() {
    const file = path.join(this.dir, 'config/initial_admin_password');
    return waitFor('the initial password file', () => {
      try {
        return fs.readFileSync(file, 'utf8').trim();
      } catch {
        return '';
      }
    });
  }

  // A management call made as a script would, outside the browser.
  async api(fields) {
    const res = await fetch(this.url('/ajax.php'), { method: 'POST', body: new URLSearchParams(fields) });
    return JSON.parse(await res.text());
  }

  async close(keep) {
    await this.stop();
    if (!keep) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A simulated fleet on a loopback network of its own.
export class Devsim {
  // `controlPort`: also serve the simulator's control API (datagram
  // counters, request logs) on 127.0.0.1 at that port.
  constructor({ clusters = 0, cores = 2, singles = 0, instances = 2, controlPort = 0 } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korven-devsim-web-'));
    this.net = `127.${100 + (process.pid % 100)}`;
    const summary = path.join(this.dir, 'summary.json');
    this.summaryFile = summary;
    const out = fs.openSync(path.join(this.dir, 'devsim.out'), 'w');
    this.child = spawn(DEVSIM_BIN, [
      '--clusters', String(clusters), '--cores', String(cores), '--singles', String(singles),
      '--instances', String(instances), '--net', this.net, '--password', DEVICE_PASSWORD,
      '--sdk-image', SDK_IMAGE, '--state', path.join(this.dir, 'state'), '--summary-file', summary,
      ...(controlPort ? ['--control', `127.0.0.1:${controlPort}`] : []),
    ], { cwd: this.dir, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.controlUrl = controlPort ? `http://127.0.0.1:${controlPort}` : '';
  }

  async ready() {
    this.summary = await waitFor('the simulated fleet', () => {
      if (this.child.exitCode !== null) throw new Error('korven-devsim exited');
      try {
        return JSON.parse(fs.readFileSync(this.summaryFile, 'utf8'));
      } catch {
        return null;
      }
    });
    return this.summary;
  }

  async close() {
    this.child.kill('SIGTERM');
    await exited(this.child, 5000);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A TCP relay in front of korven that can take the network away for a while
// (every connection cut, new ones refused) while korven itself keeps running.
export class TcpRelay {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.sockets = new Set();
    this.down = false;
    this.server = net.createServer((client) => {
      if (this.down) {
        client.on('error', () => {});
        client.resetAndDestroy ? client.resetAndDestroy() : client.destroy();
        return;
      }
      const upstream = net.connect(this.targetPort, '127.0.0.1');
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on('close', () => this.sockets.delete(s));
        s.on('error', () => {});
      }
      client.pipe(upstream);
      upstream.pipe(client);
      client.on('close', () => upstream.destroy());
      upstream.on('close', () => client.destroy());
    });
  }

  async listen() {
    this.port = await new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port)));
    return this.port;
  }

  url(p = '/') {
    return `http://127.0.0.1:${this.port}${p}`;
  }

  cut() {
    for (const s of this.sockets) s.resetAndDestroy ? s.resetAndDestroy() : s.destroy();
  }

  // A cut alone may go unnoticed: a browser silently resends a request that
  // has had no answer yet on a fresh connection. An outage it cannot hide.
  async outage(ms) {
    this.down = true;
    this.cut();
    await sleep(ms);
    this.down = false;
  }

  close() {
    this.down = true;
    this.cut();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

// The environment korven needs to provision the simulated fleet.
export const DEVSIM_KORVEN_ENV = { KORVEN_ORB_SYS_PWD: DEVICE_PASSWORD, KORVEN_ORB_SDK_IMAGE: SDK_IMAGE };

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Without the background-networking flags chromium keeps dialling out,
    // which a machine without outside network refuses many times a second.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export async function newPage(browser, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN' });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  return page;
}

// Screenshots of the main pages land in the build directory for a look.
export async function screenshot(page, name) {
  const dir = path.join(BUILD_DIR, 'web-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
}

// Sends the login form; resolves to the refusal's text, or '' once the shell is up.
export async function tryLogin(page, name, password) {
  await page.fill('#login-form input[name=adminname]', name);
  await page.fill('#login-form input[name=password]', password);
  // The answer first: a refusal of an earlier try may still be on screen.
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/ajax.php')),
    page.click('#login-form button[type=submit]'),
  ]);
  const shown = await page.waitForSelector('#logout, #login-form [role=alert]');
  return (await shown.getAttribute('id')) === 'logout' ? '' : await shown.textContent();
}

export async function login(page, name, password) {
  const refusal = await tryLogin(page, name, password);
  if (refusal) throw new Error(`login of ${name} refused: ${refusal}`);
}

// korven with a known administrator password and a browser logged in as it.
export async function adminConsole(env = {}) {
  const korven = new Korven({ ...env, KORVEN_INIT_ADMIN_PWD: 'web-admin' });
  await korven.start();
  const browser = await launchBrowser();
  const page = await newPage(browser);
  await page.goto(korven.url('/'));
  await login(page, 'admin', 'web-admin');
  return { korven, browser, page };
}

// A login made as a script would; resolves to the token.
export async function apiLogin(korven, adminname, password) {
  const answer = await korven.api({ c: 'home', a: 'login', adminname, password });
  if (answer.code !== 200) throw new Error(`login of ${adminname}: ${JSON.stringify(answer)}`);
  return answer.data.token;
}
