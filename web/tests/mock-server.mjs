// A stand-in for `kelt-cli serve` with made-up readings, for working on the page without a rig:
// the API of web's contract (nodes, readings, events, stream, uploads, label, relay) and the
// page's files from web/src. Not used by the tests that ctest runs.
//
//   node tests/mock-server.mjs [--port 8737] [--token T] [--read-token] [--refuse SERIAL]
//
// Extra routes for trying the page: POST /mock/unplug/SERIAL, /mock/plug/SERIAL,
// /mock/set/SERIAL?channel=circuit_temperature&value=85.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..');

const UNITS = {
  mains_voltage: 'V', load_current: 'A', circuit_temperature: '°C', outside_temperature: '°C',
  inside_temperature: '°C', inside_aux_temperature: '°C', humidity: '%', humidity_aux: '%',
  fan1_speed: 'rpm', fan2_speed: 'rpm', fan3_speed: 'rpm', fan4_speed: 'rpm', fan_drive: '%',
  relay_auto: '', power_on: '', lamp_on: '',
};
const TITLES = {
  mains_voltage: 'Mains voltage', load_current: 'Load current', circuit_temperature: 'Circuit',
  outside_temperature: 'Outside', inside_temperature: 'Inside', inside_aux_temperature: 'Inside aux',
  humidity: 'Humidity', humidity_aux: 'Humidity aux', fan1_speed: 'Fan 1', fan2_speed: 'Fan 2',
  fan3_speed: 'Fan 3', fan4_speed: 'Fan 4', fan_drive: 'Fan drive', relay_auto: 'Relay auto',
  power_on: 'Power on', lamp_on: 'Lamp on',
};
const CHANNELS = Object.keys(UNITS);
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml',
};

function round(v, d = 1) {
  const f = 10 ** d;
  return Math.round(v * f) / f;
}

// Readings of node k at time t: slow waves, apart per node.
function readingsAt(k, t, overrides) {
  const s = t / 1000;
  const w = (period, phase = 0) => Math.sin((2 * Math.PI * s) / period + k + phase);
  const r = {
    mains_voltage: round(230 + 1.5 * w(600)),
    load_current: round(3.2 + 0.4 * w(900, 1), 2),
    circuit_temperature: round(41 + 4 * w(1200, 2)),
    outside_temperature: round(12 + 3 * w(3600 * 6, 0.5)),
    inside_temperature: round(24 + 2 * w(1800, 1.5)),
    inside_aux_temperature: k === 3 ? null : round(23.5 + 2 * w(1800, 1.7)),
    humidity: round(55 + 8 * w(2400, 0.3)),
    humidity_aux: round(53 + 8 * w(2400, 0.5)),
    fan1_speed: Math.round(1450 + 60 * w(300)),
    fan2_speed: k === 2 ? null : Math.round(1420 + 60 * w(300, 0.4)),
    fan3_speed: Math.round(1380 + 60 * w(300, 0.8)),
    fan4_speed: null,
    fan_drive: 50,
    relay_auto: 1, power_on: 1, lamp_on: 1,
  };
  return { ...r, ...overrides };
}

function faultsOf(k) {
  return k === 2 ? { fan2_speed: 'FAULT' } : {};
}

export function startMock({ port = 0, token = '', readToken = false, refuse = [], nodeCount = 4 } = {}) {
  const started = Date.now();
  const nodes = [];
  for (let k = 1; k <= nodeCount; k++) {
    nodes.push({
      k,
      serial: String(400216 + k),
      label: `Greenhouse ${k}`,
      model: 'TOR4 Environmental Lamp Controller',
      unique_id: `54 4C 00 00 00 0${k}`,
      firmware: '2.3.7',
      build: 20161,
      link: 'usb',
      address: `Vorn Node Simulator ${k}`,
      present: true,
      overrides: {},
      alerts: [],
      upload: null,
      samples: [],
    });
  }
  // A day of history every 10 s, node 2 away for five minutes an hour ago.
  for (const node of nodes) {
    for (let t = started - 24 * 3600000; t < started; t += 10000) {
      if (node.k === 2 && t > started - 3600000 && t < started - 3300000) continue;
      node.samples.push({ t, readings: readingsAt(node.k, t, {}) });
    }
  }
  let messageId = 0;
  let eventId = 0;
  let jobId = 0;
  const events = [];
  const jobs = [];
  const clients = new Set();

  const nodeJson = (node) => {
    const last = node.samples[node.samples.length - 1];
    return {
      serial: node.serial, label: node.label, model: node.model, unique_id: node.unique_id,
      firmware: node.firmware, build: node.build, link: node.link, address: node.address,
      present: node.present,
      last: last ? {
        t: last.t, age: (Date.now() - last.t) / 1000, readings: last.readings,
        faults: faultsOf(node.k),
      } : null,
      alerts: node.alerts,
      upload: node.upload,
    };
  };

  function broadcast(type, data) {
    const text = `event: ${type}\nid: ${++messageId}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const res of clients) res.write(text);
  }

  function addEvent(node, kind, detail) {
    const e = {
      id: ++eventId, t: Date.now(), serial: node.serial, label: node.label, kind, detail,
    };
    events.push(e);
    broadcast('event', e);
  }

  for (const node of nodes) addEvent(node, 'back', 'first seen');

  function checkAlerts(node) {
    const circuit = node.samples[node.samples.length - 1]?.readings.circuit_temperature;
    const hot = circuit !== null && circuit > 70;
    const firing = node.alerts.some((a) => a.rule === 'circuit-hot');
    if (hot && !firing) {
      node.alerts = [{
        rule: 'circuit-hot', since: Date.now(), value: circuit,
        text: 'Circuit temperature above 70 °C for 30 s',
      }];
      addEvent(node, 'alert firing', `circuit-hot: ${circuit} °C`);
      broadcast('node', nodeJson(node));
    } else if (!hot && firing) {
      node.alerts = [];
      addEvent(node, 'alert resolved', 'circuit-hot');
      broadcast('node', nodeJson(node));
    }
  }

  const sampler = setInterval(() => {
    const t = Date.now();
    for (const node of nodes) {
      if (!node.present) continue;
      const readings = readingsAt(node.k, t, node.overrides);
      node.samples.push({ t, readings });
      broadcast('sample', { serial: node.serial, t, readings, faults: faultsOf(node.k) });
      checkAlerts(node);
    }
  }, 1000);
  const keepAlive = setInterval(() => {
    for (const res of clients) res.write(': keep-alive\n\n');
  }, 15000);

  function send(res, status, body) {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(body));
  }
  const error = (res, status, text) => send(res, status, { error: text });

  function authorised(req, write) {
    if (!token) return true;
    if (!write && !readToken) return true;
    return req.headers.authorization === `Bearer ${token}`;
  }

  function readingsAnswer(node, query) {
    const to = query.has('to') ? Number(query.get('to')) : Date.now();
    const from = query.has('from') ? Number(query.get('from')) : to - 300000;
    const points = query.has('points') ? Number(query.get('points')) : 300;
    if (!Number.isFinite(from) || !Number.isFinite(to) || from >= to) return null;
    if (!(points >= 10 && points <= 2000)) return null;
    const first = node.samples[0]?.t ?? to;
    const lo = Math.max(from, Math.min(first, to - 60000));
    const width = (to - lo) / points;
    const channels = {};
    for (const c of CHANNELS) channels[c] = { unit: UNITS[c], t: [], v: [] };
    const inRange = node.samples.filter((s) => s.t >= lo && s.t <= to);
    const columns = new Map();
    for (const s of inRange) {
      const col = Math.min(points - 1, Math.floor((s.t - lo) / width));
      if (!columns.has(col)) columns.set(col, []);
      columns.get(col).push(s);
    }
    let lastT = null;
    for (let col = 0; col < points; col++) {
      const samples = columns.get(col);
      if (!samples) continue;
      // Samples more than 30 s apart have a gap between them (the node was away).
      const gap = lastT !== null && samples[0].t - lastT > 30000;
      lastT = samples[samples.length - 1].t;
      for (const c of CHANNELS) {
        const ch = channels[c];
        if (gap && ch.v.length && ch.v[ch.v.length - 1] !== null) {
          ch.t.push(samples[0].t - 1);
          ch.v.push(null);
        }
        let min = null;
        let max = null;
        for (const s of samples) {
          const v = s.readings[c];
          if (v === null || v === undefined) continue;
          if (!min || v < min.v) min = { t: s.t, v };
          if (!max || v > max.v) max = { t: s.t, v };
        }
        if (!min) {
          if (ch.v.length && ch.v[ch.v.length - 1] !== null) {
            ch.t.push(samples[0].t);
            ch.v.push(null);
          }
          continue;
        }
        const pair = min.t <= max.t ? [min, max] : [max, min];
        for (const p of pair[0].t === pair[1].t ? [pair[0]] : pair) {
          ch.t.push(p.t);
          ch.v.push(p.v);
        }
      }
    }
    return { serial: node.serial, from: lo, to, points, channels };
  }

  function versionOf(name, bytes) {
    // The simulator's own files carry "VSIM" and the version in their header record.
    const text = bytes.toString('latin1');
    const line = text.split(/\r?\n/)[0] ?? '';
    const hex = line.replace(/^[^0-9A-Fa-f]*/, '');
    const at = hex.toUpperCase().indexOf('5653494D');
    if (at >= 0 && at % 2 === 0) {
      const b = (i) => parseInt(hex.substr(at + 8 + i * 2, 2), 16);
      return { version: `${b(0)}.${b(1)}.${b(2)}`, build: b(0) * 10000 + b(1) * 100 + b(2) };
    }
    const m = name.match(/(\d+)\.(\d+)\.(\d+)/);
    if (m) return { version: `${m[1]}.${m[2]}.${m[3]}`, build: +m[1] * 10000 + +m[2] * 100 + +m[3] };
    return { version: '2.4.0', build: 20400 };
  }

  function runJob(job, fileVersion) {
    const parts = job.nodes.filter((p) => p.state === 'waiting');
    const tick = setInterval(() => {
      for (const part of parts) {
        const node = nodes.find((n) => n.serial === part.serial);
        if (part.state === 'waiting') {
          part.state = 'uploading';
          part.percent = 0;
          addEvent(node, 'upload started', job.file);
        } else if (part.state === 'uploading') {
          part.percent = Math.min(100, part.percent + 10 + node.k);
          if (refuse.includes(node.serial) && part.percent >= 50) {
            part.state = 'failed';
            part.message = 'Binary File failed Integrity Check';
            addEvent(node, 'upload failed', part.message);
          } else if (part.percent >= 100) {
            node.firmware = fileVersion.version;
            node.build = fileVersion.build;
            part.state = 'complete';
            part.after = `${node.firmware} (build ${node.build})`;
            addEvent(node, 'upload complete', part.after);
            addEvent(node, 'firmware changed', `${part.before} to ${part.after}`);
          }
        }
        const running = part.state === 'waiting' || part.state === 'uploading';
        node.upload = running ? { job: job.id, state: part.state, percent: part.percent } : null;
      }
      job.done = job.nodes.every((p) => !['waiting', 'uploading'].includes(p.state));
      broadcast('upload', job);
      for (const part of parts) broadcast('node', nodeJson(nodes.find((n) => n.serial === part.serial)));
      if (job.done) clearInterval(tick);
    }, 250);
  }

  function body(req) {
    return new Promise((resolve) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => resolve(Buffer.concat(chunks)));
    });
  }

  async function api(req, res, url) {
    const parts = url.pathname.split('/').filter(Boolean).slice(2);  // after api/v1
    const write = req.method === 'POST';
    if (!authorised(req, write)) return error(res, 401, 'missing or wrong token');
    if (write && req.headers.origin && new URL(req.headers.origin).host !== req.headers.host) {
      return error(res, 403, 'cross-site request');
    }
    const find = (serial) => nodes.find((n) => n.serial === serial);
    if (req.method === 'GET' && parts[0] === 'nodes' && parts.length === 1) {
      return send(res, 200, { time: Date.now(), nodes: nodes.map(nodeJson), units: UNITS, titles: TITLES });
    }
    if (parts[0] === 'nodes' && parts.length >= 2) {
      const node = find(parts[1]);
      if (!node) return error(res, 404, `no node ${parts[1]}`);
      if (req.method === 'GET' && parts.length === 2) return send(res, 200, nodeJson(node));
      if (req.method === 'GET' && parts[2] === 'readings') {
        const answer = readingsAnswer(node, url.searchParams);
        return answer ? send(res, 200, answer) : error(res, 400, 'bad range or points');
      }
      if (write && (parts[2] === 'label' || parts[2] === 'relay')) {
        let json;
        try {
          json = JSON.parse((await body(req)).toString('utf8'));
        } catch {
          return error(res, 400, 'bad body');
        }
        if (!node.present) return error(res, 409, 'node absent');
        if (parts[2] === 'label') {
          if (typeof json.label !== 'string' || json.label.length > 32) return error(res, 400, 'label too long');
          node.label = json.label;
          broadcast('node', nodeJson(node));
          return send(res, 200, { serial: node.serial, label: node.label });
        }
        if (json.relay !== 'auto' && json.relay !== 'off') return error(res, 400, 'relay auto or off');
        node.overrides.relay_auto = json.relay === 'auto' ? 1 : 0;
        return send(res, 200, { serial: node.serial, relay: json.relay });
      }
    }
    if (req.method === 'GET' && parts[0] === 'events') {
      const since = Number(url.searchParams.get('since') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 100);
      const serial = url.searchParams.get('serial');
      const list = events.filter((e) => e.id > since && (!serial || e.serial === serial));
      return send(res, 200, { events: list.slice(-limit) });
    }
    if (req.method === 'GET' && parts[0] === 'stream') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': hello\n\n');
      clients.add(res);
      req.on('close', () => clients.delete(res));
      return undefined;
    }
    if (parts[0] === 'uploads') {
      if (req.method === 'GET' && parts.length === 1) return send(res, 200, { jobs: [...jobs].reverse() });
      if (req.method === 'GET') {
        const job = jobs.find((j) => j.id === Number(parts[1]));
        return job ? send(res, 200, job) : error(res, 404, 'no such job');
      }
      if (write && parts.length === 1) {
        const serials = (url.searchParams.get('nodes') ?? '').split(',').filter(Boolean);
        if (!serials.length) return error(res, 400, 'no nodes');
        for (const s of serials) {
          const node = find(s);
          if (!node) return error(res, 404, `no node ${s}`);
          if (!node.present || node.upload) return error(res, 409, `node ${s} absent or busy`);
        }
        const bytes = await body(req);
        if (!bytes.length) return error(res, 422, 'empty file');
        const file = url.searchParams.get('file') ?? 'firmware';
        const fileVersion = versionOf(file, bytes);
        const onlyOther = url.searchParams.get('only_other') === '1';
        const skipVersion = url.searchParams.get('version');
        if (onlyOther && !skipVersion) return error(res, 400, 'only_other needs version');
        const job = {
          id: ++jobId, started: Date.now(), file, size: bytes.length, done: false,
          nodes: serials.map((s) => {
            const node = find(s);
            const same = node.firmware === skipVersion;
            return {
              serial: s, label: node.label, state: onlyOther && same ? 'skipped' : 'waiting',
              percent: 0, before: `${node.firmware} (build ${node.build})`, after: null,
              message: onlyOther && same ? 'already has this version' : null,
            };
          }),
        };
        jobs.push(job);
        send(res, 202, { job });
        runJob(job, fileVersion);
        return undefined;
      }
    }
    return error(res, 404, 'no such route');
  }

  function mock(req, res, url) {
    const [, , action, serial] = url.pathname.split('/');
    const node = nodes.find((n) => n.serial === serial);
    if (!node) return error(res, 404, 'no node');
    if (action === 'unplug' || action === 'plug') {
      const present = action === 'plug';
      if (node.present !== present) {
        node.present = present;
        addEvent(node, present ? 'back' : 'unplugged', '');
        broadcast('node', nodeJson(node));
      }
    } else if (action === 'set') {
      node.overrides[url.searchParams.get('channel')] = Number(url.searchParams.get('value'));
    }
    return send(res, 200, { ok: true });
  }

  function file(req, res, url) {
    let rel = url.pathname === '/' ? '/index.html' : url.pathname;
    let full;
    if (rel.startsWith('/vendor/')) full = path.join(webDir, 'node_modules/uplot/dist', path.basename(rel));
    else full = path.join(webDir, 'src', path.normalize(rel));
    if (!full.startsWith(webDir) || !fs.existsSync(full) || fs.statSync(full).isDirectory()) {
      return error(res, 404, 'not found');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(full)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(full));
    return undefined;
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://mock');
    if (url.pathname.startsWith('/api/v1/')) api(req, res, url);
    else if (url.pathname.startsWith('/mock/')) mock(req, res, url);
    else file(req, res, url);
  });

  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        close() {
          clearInterval(sampler);
          clearInterval(keepAlive);
          for (const res of clients) res.end();
          server.closeAllConnections?.();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
  };
  const mockServer = await startMock({
    port: Number(opt('--port', 8737)),
    token: opt('--token', ''),
    readToken: args.includes('--read-token'),
    refuse: args.flatMap((a, i) => (a === '--refuse' ? [args[i + 1]] : [])),
  });
  console.log(`mock kelt-cli serve at ${mockServer.url}`);
}
