// What the browser tests and the screenshot script run: a simulated rig (vorn-nodesim) with
// `kelt-cli serve` logging it and serving the dashboard, and Debian's Chromium driven by
// playwright-core. KELT_CLI and KELT_NODESIM name the programs (ctest passes the build's);
// with KELT_DASHBOARD_MOCK=1 the stand-in server of mock-server.mjs takes their place.

import { execFile, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const run = promisify(execFile);

export const CHROMIUM = process.env.KELT_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];
const MOCK = process.env.KELT_DASHBOARD_MOCK === '1';
export const NODE_COUNT = 4;
export const REFUSING_NODE = 3;  // refuses firmware record 5
export const TOKEN = 'rig-token-7f3a-91c2-test';  // writes need it; reads on loopback do not

// Why the tests cannot run here, or null. A missing browser or program is an error of the set-up
// (said so); a kelt-cli without `serve` is not there yet (the tests are skipped).
export function skipReason() {
  if (MOCK) return null;
  const cli = process.env.KELT_CLI;
  const sim = process.env.KELT_NODESIM;
  if (!cli || !sim) throw new Error('KELT_CLI and KELT_NODESIM must name kelt-cli and vorn-nodesim');
  for (const file of [cli, sim, CHROMIUM]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing (scripts/install-deps.sh test)`);
  }
  const help = spawnSync(cli, ['serve', '--help'], { encoding: 'utf8' });
  if (help.status !== 0) return 'this kelt-cli has no serve command';
  return null;
}

async function freePort() {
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

// The value of the simulator's KELT_VIRTUAL_FTDI='...' line, unquoted.
export function virtualFtdiValue(text) {
  const line = text.split('\n').find((l) => /^KELT_VIRTUAL_FTDI='.*'$/.test(l));
  if (!line) return null;
  return line.slice("KELT_VIRTUAL_FTDI='".length, -1).replaceAll("'\\''", "'");
}

// Waits for a child's exit after SIGTERM (SIGKILL after 15 s); its exit status or signal.
async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) {
    return child ? { code: child.exitCode, signal: child.signalCode } : null;
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
  const result = await exited;
  clearTimeout(timer);
  return result;
}

export async function getJson(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.json();
}

// An error that ends a wait at once (a program that ended).
class Fatal extends Error {}

// Polls fn (async, truthy when done) every 100 ms until timeoutMs; its last value or a throw.
export async function until(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      if (err instanceof Fatal) throw err;
      last = err;
    }
    if (Date.now() > end) throw new Error(`${what}: not within ${timeoutMs} ms (last: ${last})`);
    await sleep(100);
  }
}

class RealRig {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelt-dash-'));
    this.cli = process.env.KELT_CLI;
    this.sim = process.env.KELT_NODESIM;
    this.control = path.join(this.dir, 'control.sock');
    this.db = path.join(this.dir, 'rig.db');
    this.serveLog = '';
  }

  async start() {
    const args = ['--nodes', String(NODE_COUNT), '--no-udp', '--usb', path.join(this.dir, 'rig'),
      '--fault', `refuse-record,record=5,node=${REFUSING_NODE}`];
    args.push('--control', this.control);
    this.simProcess = spawn(this.sim, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let simText = '';
    this.simProcess.stdout.on('data', (d) => { simText += d; });
    this.simProcess.stderr.on('data', (d) => { simText += d; });
    this.devices = await until('the simulator listing its devices', () => {
      if (this.simProcess.exitCode !== null) throw new Fatal(`vorn-nodesim ended: ${simText}`);
      return virtualFtdiValue(simText);
    }, 20000);
    this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}/`;
    this.tokenFile = path.join(this.dir, 'token');
    fs.writeFileSync(this.tokenFile, `${TOKEN}\n`, { mode: 0o600 });
    await this.startServer();
  }

  async startServer() {
    const env = {
      ...process.env,
      KELT_VIRTUAL_FTDI: this.devices,
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      XDG_DATA_HOME: path.join(this.dir, 'data'),
    };
    this.server = spawn(this.cli, ['serve', '--all', '--listen', `127.0.0.1:${this.port}`,
      '--db', this.db, '--every', '1', '--token-file', this.tokenFile],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.server.stdout.on('data', (d) => { this.serveLog += d; });
    this.server.stderr.on('data', (d) => { this.serveLog += d; });
    await until('kelt-cli serve listing the nodes with readings', async () => {
      if (this.server.exitCode !== null) throw new Fatal(`kelt-cli serve ended:\n${this.serveLog}`);
      const answer = await getJson(`${this.url}api/v1/nodes`);
      return answer.nodes?.length === NODE_COUNT && answer.nodes.every((n) => n.last) && answer;
    }, 90000);
  }

  // Stops the server: its exit status must be 0 (a sanitizer's report makes it fail).
  async stopServer() {
    const result = await stop(this.server);
    this.server = null;
    if (result && (result.code !== 0 || result.signal)) {
      throw new Error(`kelt-cli serve ended with ${JSON.stringify(result)}:\n${this.serveLog}`);
    }
  }

  async ctl(...args) {
    await run(this.sim, ['ctl', this.control, ...args.map(String)]);
  }

  set(node, key, value) { return this.ctl('set', node, key, value); }

  unplug(node) { return this.ctl('unplug', node); }

  plug(node) { return this.ctl('plug', node); }

  async firmwareFile(version) {
    const file = path.join(this.dir, `sample-${version}.FUD`);
    await run(this.sim, ['--write-firmware', file, '--firmware-version', version, '--records', '40']);
    return file;
  }

  async close() {
    let failure = null;
    try {
      if (this.server) await this.stopServer();
    } catch (err) {
      failure = err;
    }
    await stop(this.simProcess);
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (failure) throw failure;
  }
}

// The stand-in server, for working on the tests without the real programs.
class MockRig {
  async start() {
    const { startMock } = await import('./mock-server.mjs');
    this.startMock = startMock;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelt-dash-mock-'));
    this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}/`;
    this.control = 'mock';
    await this.startServer();
  }

  async startServer() {
    this.mock = await this.startMock({
      port: this.port, token: TOKEN, refuse: [String(400216 + REFUSING_NODE)],
    });
  }

  async stopServer() {
    await this.mock.close();
    this.mock = null;
  }

  async post(route) {
    const response = await fetch(`${this.url}mock/${route}`, { method: 'POST' });
    if (!response.ok) throw new Error(`mock ${route}: ${response.status}`);
  }

  set(node, key, value) {
    const channel = { circuit: 'circuit_temperature' }[key] ?? key;
    return this.post(`set/${400216 + node}?channel=${channel}&value=${value}`);
  }

  unplug(node) { return this.post(`unplug/${400216 + node}`); }

  plug(node) { return this.post(`plug/${400216 + node}`); }

  async firmwareFile(version) {
    const file = path.join(this.dir, `sample-${version}.FUD`);
    fs.writeFileSync(file, `:mock firmware ${version}\n`);
    return file;
  }

  async close() {
    if (this.mock) await this.mock.close();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function startRig() {
  const rig = MOCK ? new MockRig() : new RealRig();
  try {
    await rig.start();
  } catch (err) {
    await rig.close().catch(() => {});
    throw err;
  }
  return rig;
}

// A browser with a fresh profile of its own; never one that playwright would fetch.
export async function openBrowser({ width = 1280, height = 800 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelt-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width, height },
    locale: 'en-GB',
    timezoneId: 'UTC',
  });
  const page = context.pages()[0] ?? await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
