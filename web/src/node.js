// A node's page (#/node/SERIAL): identity, the readings charts over a chosen range, the label and
// relay of a lamp controller, and the node's events.

import { ApiError, getJson, post } from './api.js';
import { CHARTS, Chart } from './charts.js';
import { announce, h, setText } from './dom.js';
import {
  age, firmwareText, isLampController, linkText, nodeName, reading, titleOf, when,
} from './format.js';
import { eventRow, eventsHead } from './events.js';
import { ageOf, on, serverNow, store } from './store.js';

export const RANGES = [
  { id: '5m', text: '5 minutes', ms: 5 * 60000, refresh: 2000 },
  { id: '1h', text: '1 hour', ms: 3600000, refresh: 10000 },
  { id: '24h', text: '24 hours', ms: 24 * 3600000, refresh: 60000 },
  { id: 'all', text: 'Whole log', ms: null, refresh: 60000 },
];

const NOW_CHANNELS = ['mains_voltage', 'load_current', 'circuit_temperature',
  'outside_temperature', 'inside_temperature', 'inside_aux_temperature', 'humidity',
  'humidity_aux', 'fan1_speed', 'fan2_speed', 'fan3_speed', 'fan4_speed', 'fan_drive'];

export class NodeView {
  constructor(root) {
    this.root = root;
    this.serial = null;
    this.range = RANGES[0];
    this.charts = [];
    this.timer = null;
    this.loading = false;
    this.heading = h('h2', { tabindex: '-1', id: 'node-heading' });
    this.identity = h('dl', { class: 'identity' });
    this.now = h('dl', { class: 'now' });
    this.rangeButtons = RANGES.map((r) => h('button', {
      type: 'button', 'aria-pressed': r === this.range ? 'true' : 'false', 'data-range': r.id,
      onclick: () => this.setRange(r),
    }, r.text));
    this.chartStatus = h('p', { class: 'chart-status', id: 'chart-status' });
    this.chartGrid = h('div', { class: 'charts' });
    this.chartSection = h('section', { 'aria-labelledby': 'charts-heading', class: 'panel' },
      h('h3', { id: 'charts-heading' }, 'Readings'),
      h('div', { class: 'range', role: 'group', 'aria-label': 'Time range of the charts' },
        this.rangeButtons),
      this.chartStatus, this.chartGrid);
    this.controls = this.buildControls();
    this.eventsBody = h('tbody');
    this.eventsEmpty = h('p', { class: 'empty' }, 'No events of this node.');
    this.eventsTable = h('table', { class: 'events' },
      h('caption', { class: 'visually-hidden' }, 'Events of this node'), eventsHead(false),
      this.eventsBody);
    this.eventsSection = h('section', { 'aria-labelledby': 'node-events-heading', class: 'panel' },
      h('h3', { id: 'node-events-heading' }, 'Events'), this.eventsEmpty,
      h('div', { class: 'table-wrap' }, this.eventsTable));
    this.missing = h('p', { class: 'empty', hidden: true });
    this.body = h('div', { class: 'node-body' },
      h('div', { class: 'node-top' },
        h('section', { 'aria-labelledby': 'identity-heading', class: 'panel' },
          h('h3', { id: 'identity-heading' }, 'Identity'), this.identity),
        h('section', { 'aria-labelledby': 'now-heading', class: 'panel' },
          h('h3', { id: 'now-heading' }, 'Last readings'), this.now),
        this.controls.section),
      this.chartSection, this.eventsSection);
    root.append(h('p', { class: 'back' }, h('a', { href: '#/' }, '← Rig')), this.heading,
      this.missing, this.body);

    on('node', (node) => { if (node.serial === this.serial) this.renderNode(); });
    on('sample', (node) => { if (node.serial === this.serial) this.renderNow(); });
    on('nodes', () => { if (this.serial) this.renderNode(); });
    on('events', (event) => {
      if (this.serial && (!event || event.serial === this.serial)) this.renderEvents();
    });
    this.resizeObserver = new ResizeObserver(() => {
      for (const chart of this.charts) chart.resize();
    });
    this.resizeObserver.observe(this.chartGrid);
    setInterval(() => { if (this.serial) this.renderAge(); }, 1000);
  }

  buildControls() {
    const labelInput = h('input', {
      id: 'label-input', type: 'text', maxlength: 32, autocomplete: 'off', required: true,
    });
    const labelStatus = h('p', { class: 'form-status', id: 'label-status' });
    const labelForm = h('form', { class: 'inline-form', 'aria-describedby': 'label-status' },
      h('label', { for: 'label-input' }, 'Label'), labelInput,
      h('button', { type: 'submit' }, 'Set label'), labelStatus);
    labelForm.addEventListener('submit', (e) => {
      e.preventDefault();
      this.write('label', { label: labelInput.value }, labelStatus,
        (answer) => `Label set to "${answer.label}"`);
    });

    const relaySelect = h('select', { id: 'relay-select' },
      h('option', { value: 'auto' }, 'Auto'), h('option', { value: 'off' }, 'Off'));
    const relayStatus = h('p', { class: 'form-status', id: 'relay-status' });
    const relayForm = h('form', { class: 'inline-form', 'aria-describedby': 'relay-status' },
      h('label', { for: 'relay-select' }, 'Relay'), relaySelect,
      h('button', { type: 'submit' }, 'Set relay'), relayStatus);
    relayForm.addEventListener('submit', (e) => {
      e.preventDefault();
      this.write('relay', { relay: relaySelect.value }, relayStatus,
        (answer) => `Relay set to ${answer.relay}`);
    });
    const section = h('section', { 'aria-labelledby': 'control-heading', class: 'panel controls' },
      h('h3', { id: 'control-heading' }, 'Control'), h('div', { class: 'forms' }, labelForm, relayForm));
    return { section, labelInput, relaySelect, labelStatus, relayStatus, labelForm, relayForm };
  }

  async write(what, body, status, success) {
    const serial = this.serial;
    const form = status.closest('form');
    const button = form.querySelector('button');
    button.disabled = true;
    status.className = 'form-status';
    setText(status, 'Sending…');
    try {
      const answer = await post(`api/v1/nodes/${encodeURIComponent(serial)}/${what}`, body);
      status.className = 'form-status ok';
      setText(status, success(answer));
      announce(success(answer));
      if (what === 'label') {
        const node = store.nodes.get(serial);
        if (node) {
          node.label = answer.label;
          this.renderNode();
        }
      }
    } catch (err) {
      status.className = 'form-status error';
      const text = err instanceof ApiError ? err.message : String(err);
      setText(status, `Not set: ${text}`);
      announce(`${what === 'label' ? 'Label' : 'Relay'} not set: ${text}`);
    } finally {
      button.disabled = false;
    }
  }

  show(serial) {
    const changed = serial !== this.serial;
    this.serial = serial;
    if (changed) {
      this.destroyCharts();
      this.controls.labelInput.value = '';
      this.controls.labelInput.dataset.serial = '';
      setText(this.controls.labelStatus, '');
      setText(this.controls.relayStatus, '');
      this.renderEvents();
      this.loadEvents();
    }
    this.renderNode();
    this.refreshCharts();
    this.schedule();
  }

  hide() {
    this.serial = null;
    clearTimeout(this.timer);
    this.timer = null;
    this.destroyCharts();
  }

  destroyCharts() {
    for (const chart of this.charts) chart.destroy();
    this.charts = [];
    this.chartGrid.replaceChildren();
  }

  setRange(range) {
    this.range = range;
    for (const button of this.rangeButtons) {
      button.setAttribute('aria-pressed', button.dataset.range === range.id ? 'true' : 'false');
    }
    this.refreshCharts();
    this.schedule();
  }

  schedule() {
    clearTimeout(this.timer);
    if (!this.serial) return;
    this.timer = setTimeout(async () => {
      await this.refreshCharts();
      this.schedule();
    }, this.range.refresh);
  }

  renderNode() {
    const node = store.nodes.get(this.serial);
    document.title = node ? `${nodeName(node)} – Kelt rig` : 'Kelt rig';
    if (!node) {
      setText(this.heading, `Node ${this.serial}`);
      this.missing.hidden = store.nodes.size === 0;
      setText(this.missing, 'The server knows no node of this serial.');
      this.body.hidden = true;
      return;
    }
    this.missing.hidden = true;
    this.body.hidden = false;
    setText(this.heading, `${nodeName(node)} (${node.serial})`);
    const rows = [
      ['Model', node.model ?? '–'],
      ['Serial', node.serial],
      ['Unique ID', node.unique_id ?? '–'],
      ['Firmware', firmwareText(node)],
      ['Link', linkText(node)],
      ['State', node.present ? 'Present' : 'Absent'],
    ];
    const key = JSON.stringify(rows);
    if (this.identity.dataset.key !== key) {
      this.identity.dataset.key = key;
      this.identity.replaceChildren(...rows.flatMap(([k, v]) => [h('dt', {}, k),
        h('dd', { class: k === 'State' ? `state ${node.present ? 'present' : 'absent'}` : '' }, v)]));
    }
    const controller = isLampController(node);
    this.controls.section.hidden = !controller;
    this.chartSection.hidden = !controller;
    if (controller) {
      // The field starts with the node's label; what the user types is left alone.
      const input = this.controls.labelInput;
      if (input.dataset.serial !== node.serial) {
        input.value = node.label ?? '';
        input.dataset.serial = node.serial;
      }
      const relay = node.last?.readings?.relay_auto;
      if (relay === 1 || relay === 0) {
        const value = relay === 1 ? 'auto' : 'off';
        if (this.controls.relaySelect.dataset.shown !== value) {
          this.controls.relaySelect.dataset.shown = value;
          this.controls.relaySelect.value = value;
        }
      }
    }
    this.renderNow();
  }

  renderNow() {
    const node = store.nodes.get(this.serial);
    if (!node) return;
    if (!node.last) {
      if (this.now.dataset.empty !== '1') {
        this.now.dataset.empty = '1';
        this.now.replaceChildren(h('dt', {}, 'Readings'), h('dd', {}, 'None yet'));
      }
      return;
    }
    if (this.now.dataset.empty !== '0') {
      this.now.dataset.empty = '0';
      this.now.replaceChildren(
        ...NOW_CHANNELS.flatMap((c) => [h('dt', { 'data-channel': c }), h('dd', { 'data-channel': c })]),
        h('dt', {}, 'Updated'), h('dd', { 'data-channel': 'age' }));
    }
    for (const c of NOW_CHANNELS) {
      setText(this.now.querySelector(`dt[data-channel="${c}"]`), titleOf(c));
      setText(this.now.querySelector(`dd[data-channel="${c}"]`), reading(node.last, c));
    }
    this.renderAge();
  }

  renderAge() {
    const node = store.nodes.get(this.serial);
    const dd = this.now.querySelector('dd[data-channel="age"]');
    if (!node || !dd) return;
    const seconds = ageOf(node);
    setText(dd, Number.isFinite(seconds) ? `${age(seconds)} ago (${when(node.last.t)})` : '–');
  }

  async refreshCharts() {
    const serial = this.serial;
    const node = store.nodes.get(serial);
    if (!serial || (node && !isLampController(node))) return;
    if (this.loading) return;
    this.loading = true;
    const range = this.range;
    try {
      if (!this.charts.length) {
        this.charts = CHARTS.map((spec) => new Chart(spec));
        this.chartGrid.replaceChildren(...this.charts.map((c) => c.figure));
      }
      const to = serverNow();
      const from = range.ms === null ? 0 : to - range.ms;
      const points = Math.min(2000, Math.max(10, this.charts[0].width()));
      const answer = await getJson(`api/v1/nodes/${encodeURIComponent(serial)}/readings` +
        `?from=${Math.floor(from)}&to=${Math.ceil(to)}&points=${points}`);
      if (serial !== this.serial || range !== this.range) return;
      if (range.ms === null) {
        // The whole log: the axis starts at the first point the answer holds.
        let first = answer.to;
        for (const c of Object.values(answer.channels ?? {})) {
          if (c.t?.length) first = Math.min(first, c.t[0]);
        }
        answer.from = Math.min(Math.max(answer.from, first), answer.to - 60000);
      }
      for (const chart of this.charts) chart.setData(answer);
      setText(this.chartStatus, `${range.text} up to ${when(answer.to)}`);
      this.chartStatus.classList.remove('error');
    } catch (err) {
      if (serial !== this.serial) return;
      setText(this.chartStatus, `The readings cannot be loaded: ${err.message}`);
      this.chartStatus.classList.add('error');
    } finally {
      this.loading = false;
    }
  }

  async loadEvents() {
    const serial = this.serial;
    try {
      const answer = await getJson(`api/v1/events?serial=${encodeURIComponent(serial)}&limit=100`);
      if (serial !== this.serial) return;
      this.nodeEvents = answer.events ?? [];
      this.renderEvents();
    } catch {
      // The global list still shows what the stream brings.
    }
  }

  renderEvents() {
    const byId = new Map();
    for (const e of this.nodeEvents ?? []) if (e.serial === this.serial) byId.set(e.id, e);
    for (const e of store.events) if (e.serial === this.serial) byId.set(e.id, e);
    const events = [...byId.values()].sort((a, b) => b.id - a.id).slice(0, 100);
    this.eventsEmpty.hidden = events.length > 0;
    this.eventsTable.hidden = events.length === 0;
    this.eventsBody.replaceChildren(...events.map((e) => eventRow(e, false)));
  }
}
