// The rig's events (unplugged, back, firmware changed, uploads, alerts), newest first, live.

import { h, setText } from './dom.js';
import { when } from './format.js';
import { on, store } from './store.js';

const SHOWN = 200;

const KIND_CLASS = {
  unplugged: 'bad', 'upload failed': 'bad', 'alert firing': 'bad',
  back: 'good', 'upload complete': 'good', 'alert resolved': 'good',
};

export function eventsHead(withNode) {
  return h('thead', {}, h('tr', {},
    h('th', { scope: 'col' }, 'Time'),
    withNode ? h('th', { scope: 'col' }, 'Node') : null,
    h('th', { scope: 'col' }, 'Event'),
    h('th', { scope: 'col' }, 'Detail')));
}

export function eventRow(event, withNode) {
  const node = store.nodes.get(event.serial);
  const label = node?.label || event.label || event.serial;
  return h('tr', { 'data-id': event.id },
    h('td', { class: 'time' }, h('time', { datetime: new Date(event.t).toISOString() }, when(event.t))),
    withNode ? h('td', {}, event.serial
      ? h('a', { href: `#/node/${encodeURIComponent(event.serial)}` }, label) : '–') : null,
    h('td', {}, h('span', { class: `kind ${KIND_CLASS[event.kind] ?? ''}` }, event.kind)),
    h('td', {}, event.detail ?? ''));
}

export class EventsView {
  constructor(root) {
    this.root = root;
    this.count = h('p', { class: 'summary' });
    this.empty = h('p', { class: 'empty' }, 'No events yet.');
    this.tbody = h('tbody');
    this.table = h('table', { class: 'events', id: 'events-table' },
      h('caption', { class: 'visually-hidden' }, 'Events of the rig, newest first'),
      eventsHead(true), this.tbody);
    root.append(this.count, this.empty, h('div', { class: 'table-wrap' }, this.table));
    on('events', (event) => this.render(event));
    on('nodes', () => this.render(null));
    this.render(null);
  }

  render(added) {
    const events = store.events;
    this.empty.hidden = events.length > 0;
    this.table.hidden = events.length === 0;
    setText(this.count, events.length === 1 ? '1 event' : `${events.length} events`);
    if (added && this.tbody.firstChild && Number(this.tbody.firstChild.dataset.id) < added.id) {
      this.tbody.prepend(eventRow(added, true));
      while (this.tbody.children.length > SHOWN) this.tbody.lastChild.remove();
      return;
    }
    const newest = events.slice(-SHOWN).reverse();
    this.tbody.replaceChildren(...newest.map((e) => eventRow(e, true)));
  }
}
