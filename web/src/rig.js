// The rig table: one row per node with its identity, presence, last readings, alerts and upload.
// Rows are updated in place, so focus and scrolling stay where they are.

import { h, setText } from './dom.js';
import {
  FANS, age, firmwareText, linkText, nodeName, number, reading, unitOf,
} from './format.js';
import { ageOf, on, store } from './store.js';

const READING_COLUMNS = [
  ['mains_voltage', 'Mains'],
  ['load_current', 'Current'],
  ['circuit_temperature', 'Circuit'],
  ['outside_temperature', 'Outside'],
  ['inside_temperature', 'Inside'],
  ['humidity', 'Humidity'],
];

const COLUMNS = [
  { key: 'node', head: 'Node' },
  { key: 'firmware', head: 'Firmware' },
  { key: 'state', head: 'State' },
  ...READING_COLUMNS.map(([key, head]) => ({ key, head, reading: true })),
  { key: 'fans', head: 'Fans', reading: true },
  { key: 'alerts', head: 'Alerts' },
  { key: 'upload', head: 'Upload' },
];

export function fansText(last) {
  if (!last) return '–';
  const parts = [];
  for (const fan of FANS) {
    const fault = last.faults?.[fan];
    const value = last.readings?.[fan];
    if (fault) parts.push(fault);
    else if (value !== null && value !== undefined) parts.push(number(value, fan));
  }
  return parts.length ? `${parts.join(' · ')} ${unitOf('fan1_speed')}` : '–';
}

function ageText(node) {
  const seconds = ageOf(node);
  if (!Number.isFinite(seconds)) return 'No readings yet';
  return node.present ? `Updated ${age(seconds)} ago` : `Last seen ${age(seconds)} ago`;
}

export class RigView {
  constructor(root) {
    this.root = root;
    this.rows = new Map();
    this.summary = h('p', { class: 'summary', id: 'rig-summary' });
    this.empty = h('p', { class: 'empty', hidden: true },
      'No nodes yet: the server lists each node it logs once it has found it.');
    this.tbody = h('tbody');
    this.table = h('table', { class: 'rig', id: 'rig-table', 'aria-describedby': 'rig-summary' },
      h('caption', { class: 'visually-hidden' }, 'Nodes of the rig'),
      h('thead', {}, h('tr', {}, COLUMNS.map((c) => h('th', {
        scope: 'col', class: `col-${c.key}${c.reading ? ' num' : ''}`,
      }, c.head)))),
      this.tbody);
    root.append(this.summary, this.empty, h('div', { class: 'table-wrap' }, this.table));
    on('nodes', () => this.renderAll());
    on('node', (node) => this.renderRow(node));
    on('sample', (node) => this.renderRow(node));
    setInterval(() => this.tick(), 1000);
    this.renderAll();
  }

  renderAll() {
    const seen = new Set();
    for (const node of store.nodes.values()) {
      seen.add(node.serial);
      const row = this.row(node.serial);
      this.tbody.append(row.tr);  // in the server's order
      this.renderRow(node);
    }
    for (const [serial, row] of this.rows) {
      if (!seen.has(serial)) {
        row.tr.remove();
        this.rows.delete(serial);
      }
    }
    this.empty.hidden = store.nodes.size > 0;
    this.table.hidden = store.nodes.size === 0;
    this.renderSummary();
  }

  row(serial) {
    let row = this.rows.get(serial);
    if (row) return row;
    const cells = {};
    const tr = h('tr', { 'data-serial': serial });
    for (const c of COLUMNS) {
      const cell = h(c.key === 'node' ? 'th' : 'td', {
        class: `col-${c.key}${c.reading ? ' num' : ''}`, 'data-label': c.head,
      });
      if (c.key === 'node') cell.setAttribute('scope', 'row');
      cells[c.key] = cell;
      tr.append(cell);
    }
    const link = h('a', { href: `#/node/${encodeURIComponent(serial)}`, class: 'node-link' });
    const serialText = h('span', { class: 'serial' });
    const model = h('span', { class: 'model' });
    const linkSpan = h('span', { class: 'link' });
    cells.node.append(link, serialText, model, linkSpan);
    const version = h('span', { class: 'version' });
    const build = h('span', { class: 'build' });
    cells.firmware.append(h('span', {}, version, build));
    const badge = h('span', { class: 'badge' });
    const ageSpan = h('span', { class: 'age' });
    cells.state.append(badge, ageSpan);
    row = { tr, cells, link, serialText, model, linkSpan, version, build, badge, ageSpan, key: {} };
    this.rows.set(serial, row);
    return row;
  }

  renderRow(node) {
    const row = this.rows.get(node.serial);
    if (!row) return;
    const { cells } = row;
    setText(row.link, nodeName(node));
    setText(row.serialText, `Serial ${node.serial}`);
    setText(row.model, node.model ?? '');
    setText(row.linkSpan, linkText(node));
    // "2.3.7 (build 20161)", the build on a line of its own in the table.
    const firmware = firmwareText(node);
    const split = firmware.indexOf(' (');
    setText(row.version, split < 0 ? firmware : firmware.slice(0, split));
    setText(row.build, split < 0 ? '' : firmware.slice(split));
    row.tr.classList.toggle('absent', !node.present);
    setText(row.badge, node.present ? 'Present' : 'Absent');
    row.badge.className = `badge ${node.present ? 'present' : 'absent'}`;
    for (const [key] of READING_COLUMNS) setText(cells[key], reading(node.last, key));
    setText(cells.fans, fansText(node.last));
    setText(row.ageSpan, ageText(node));
    this.renderAlerts(row, node.alerts ?? []);
    this.renderUpload(row, node.upload);
    this.renderSummary();
  }

  renderAlerts(row, alerts) {
    const key = JSON.stringify(alerts.map((a) => [a.rule, a.text]));
    if (row.key.alerts === key) return;
    row.key.alerts = key;
    const cell = row.cells.alerts;
    cell.replaceChildren();
    if (!alerts.length) {
      cell.append(h('span', { class: 'muted' }, 'None'));
      return;
    }
    cell.append(h('span', { class: 'badge alert' },
      alerts.length === 1 ? '1 alert' : `${alerts.length} alerts`));
    cell.append(h('ul', { class: 'alert-list' }, alerts.map((a) => h('li', {}, a.text || a.rule))));
  }

  renderUpload(row, upload) {
    const key = upload ? `${upload.job}/${upload.state}/${upload.percent}` : '';
    if (row.key.upload === key) return;
    row.key.upload = key;
    const cell = row.cells.upload;
    cell.replaceChildren();
    if (!upload) {
      cell.append(h('span', { class: 'muted' }, 'None'));
      return;
    }
    const percent = Math.max(0, Math.min(100, Number(upload.percent) || 0));
    const text = upload.state === 'uploading' ? `Uploading ${percent} %` : upload.state;
    cell.append(h('a', { href: '#/update' }, text),
      h('progress', { max: 100, value: percent, 'aria-label': `Upload of job ${upload.job}` }));
  }

  renderSummary() {
    const nodes = [...store.nodes.values()];
    const absent = nodes.filter((n) => !n.present).length;
    const alerts = nodes.reduce((sum, n) => sum + (n.alerts?.length ?? 0), 0);
    const parts = [`${nodes.length} ${nodes.length === 1 ? 'node' : 'nodes'}`,
      `${nodes.length - absent} present`];
    if (absent) parts.push(`${absent} absent`);
    parts.push(alerts === 1 ? '1 alert' : `${alerts} alerts`);
    setText(this.summary, parts.join(', '));
  }

  tick() {
    for (const node of store.nodes.values()) {
      const row = this.rows.get(node.serial);
      if (row) setText(row.ageSpan, ageText(node));
    }
  }
}
