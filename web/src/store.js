// What the page knows of the rig: the nodes, the events and the upload jobs, kept up to date by
// the API's answers and the event stream. Views subscribe to the parts they show.

import { setNames } from './format.js';

const MAX_EVENTS = 500;

export const store = {
  nodes: new Map(),  // serial -> node object, in the server's order
  events: [],        // oldest first
  jobs: new Map(),   // id -> job
  skewMs: 0,         // server time minus this browser's
  listeners: { nodes: new Set(), node: new Set(), sample: new Set(), events: new Set(), jobs: new Set() },
};

export function on(kind, listener) {
  store.listeners[kind].add(listener);
  return () => store.listeners[kind].delete(listener);
}

function emit(kind, ...args) {
  for (const listener of store.listeners[kind]) listener(...args);
}

export function serverNow() {
  return Date.now() + store.skewMs;
}

// The answer of GET /api/v1/nodes: the whole list, replacing what was known.
export function setNodes(answer) {
  if (Number.isFinite(answer.time)) store.skewMs = answer.time - Date.now();
  setNames(answer.units, answer.titles);
  const before = store.nodes;
  store.nodes = new Map();
  for (const node of answer.nodes ?? []) store.nodes.set(node.serial, node);
  emit('nodes', before);
}

// One node object (GET /nodes/{serial} or a `node` message).
export function setNode(node) {
  const before = store.nodes.get(node.serial);
  store.nodes.set(node.serial, node);
  if (!before) emit('nodes', null);
  emit('node', node, before);
}

// A `sample` message: the node's newest readings.
export function addSample(sample) {
  const node = store.nodes.get(sample.serial);
  if (!node) return;
  if (node.last && node.last.t > sample.t) return;
  node.last = { t: sample.t, age: 0, readings: sample.readings ?? {}, faults: sample.faults ?? {} };
  emit('sample', node);
}

export function setEvents(events) {
  store.events = events.slice(-MAX_EVENTS);
  emit('events', null);
}

export function addEvent(event) {
  if (store.events.some((e) => e.id === event.id)) return;
  store.events.push(event);
  store.events.sort((a, b) => a.id - b.id);
  if (store.events.length > MAX_EVENTS) store.events.splice(0, store.events.length - MAX_EVENTS);
  emit('events', event);
}

export function lastEventId() {
  return store.events.length ? store.events[store.events.length - 1].id : null;
}

export function setJob(job) {
  const before = store.jobs.get(job.id);
  store.jobs.set(job.id, job);
  // The rig table shows each node's share of a running job.
  for (const part of job.nodes ?? []) {
    const node = store.nodes.get(part.serial);
    if (!node) continue;
    const running = part.state === 'waiting' || part.state === 'uploading';
    if (running) {
      node.upload = { job: job.id, state: part.state, percent: part.percent };
    } else if (node.upload && node.upload.job === job.id) {
      node.upload = null;
    }
    emit('node', node, node);
  }
  emit('jobs', job, before);
}

export function setJobs(jobs) {
  for (const job of jobs) store.jobs.set(job.id, job);
  emit('jobs', null, null);
}

// Age of a node's last readings in seconds, by the server's clock.
export function ageOf(node) {
  if (!node?.last || !Number.isFinite(node.last.t)) return NaN;
  return (serverNow() - node.last.t) / 1000;
}
