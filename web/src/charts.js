// The four charts of a node's readings (as the desktop program's Readings History window draws
// them: power, temperatures, humidity, fans), drawn with uPlot from the min/max points of
// /api/v1/nodes/{serial}/readings. A null value is a gap: no line across it.

import { h } from './dom.js';
import { number, titleOf, unitOf } from './format.js';

export const CHARTS = [
  {
    id: 'power', title: 'Power', left: 'V', right: 'A',
    lines: [['mains_voltage', '#c0281e', false], ['load_current', '#1e50c0', true]],
  },
  {
    id: 'temperatures', title: 'Temperatures', left: '°C',
    lines: [['circuit_temperature', '#c0281e', false], ['outside_temperature', '#1e50c0', false],
      ['inside_temperature', '#148c3c', false], ['inside_aux_temperature', '#c88200', false]],
  },
  {
    id: 'humidity', title: 'Humidity', left: '%',
    lines: [['humidity', '#1e50c0', false], ['humidity_aux', '#148ca0', false]],
  },
  {
    id: 'fans', title: 'Fans', left: 'rpm', right: '% drive',
    lines: [['fan1_speed', '#c0281e', false], ['fan2_speed', '#1e50c0', false],
      ['fan3_speed', '#148c3c', false], ['fan4_speed', '#c88200', false],
      ['fan_drive', '#5a5a5a', true]],
  },
];

const HEIGHT = 220;

const clock = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
const clockSeconds = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
});
const dayClock = new Intl.DateTimeFormat(undefined, {
  day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
});

// The time axis as the desktop window labels it: with the day beyond 24 hours, without
// seconds beyond 2 hours.
function axisTime(t, span) {
  if (span > 24 * 3600000 + 60000) return dayClock.format(t);
  if (span > 2 * 3600000) return clock.format(t);
  return clockSeconds.format(t);
}

function newest(values) {
  for (let i = (values?.length ?? 0) - 1; i >= 0; i--) {
    if (values[i] !== null && values[i] !== undefined) return values[i];
  }
  return null;
}

function niceRange(min, max) {
  if (min === null || max === null || !Number.isFinite(min) || !Number.isFinite(max)) return [0, 1];
  const margin = Math.max((max - min) * 0.08, 0.5);
  return [min - margin, max + margin];
}

// One chart: a figure with a caption and a uPlot inside.
export class Chart {
  constructor(spec) {
    this.spec = spec;
    this.range = [Date.now() - 300000, Date.now()];
    this.caption = h('figcaption', {}, h('span', { class: 'chart-title' }, spec.title),
      h('span', { class: 'chart-note' }));
    this.holder = h('div', { class: 'chart-canvas' });
    const names = spec.lines.map(([channel]) => titleOf(channel)).join(', ');
    this.figure = h('figure', {
      class: 'chart', id: `chart-${spec.id}`, 'data-points': '0', role: 'group',
      'aria-label': `${spec.title} chart: ${names}`,
    }, this.caption, this.holder);
    this.plot = null;
  }

  options(width) {
    const spec = this.spec;
    const axes = [
      {
        stroke: '#333', grid: { stroke: '#e4e4e4' }, ticks: { stroke: '#ccc' }, space: 80,
        values: (u, splits) => splits.map((t) => axisTime(t, this.range[1] - this.range[0])),
      },
      { scale: 'left', label: spec.left, stroke: '#333', grid: { stroke: '#e4e4e4' },
        ticks: { stroke: '#ccc' }, size: 56 },
    ];
    const scales = {
      x: { time: true, range: () => this.range },
      left: { range: (u, min, max) => niceRange(min, max) },
    };
    if (spec.right) {
      axes.push({ scale: 'right', side: 1, label: spec.right, stroke: '#333',
        grid: { show: false }, ticks: { stroke: '#ccc' }, size: 56 });
      scales.right = { range: (u, min, max) => niceRange(min, max) };
    }
    return {
      width,
      height: HEIGHT,
      ms: 1,
      scales,
      axes,
      cursor: { drag: { x: false, y: false } },
      legend: { live: true },
      series: [
        {
          label: 'Time',
          value: (u, v, si, idx) => {
            if (idx === null || idx === undefined) {
              const t = newest(u.data[0]);
              return t === null ? '–' : `latest, ${clockSeconds.format(t)}`;
            }
            return v === null || v === undefined ? '–' : clockSeconds.format(v);
          },
        },
        ...spec.lines.map(([channel, colour, right]) => ({
          label: `${titleOf(channel)}${unitOf(channel) ? ` (${unitOf(channel)})` : ''}`,
          stroke: colour,
          width: 1.5,
          scale: right ? 'right' : 'left',
          spanGaps: false,
          points: { show: false },
          // Under the pointer its value; otherwise the newest one, as the desktop window does.
          value: (u, v, si, idx) => {
            const shown = idx === null || idx === undefined ? newest(u.data[si]) : v;
            return shown === null || shown === undefined ? '–' : number(shown, channel);
          },
        })),
      ],
    };
  }

  // answer: the readings endpoint's JSON.
  setData(answer) {
    this.range = [answer.from, answer.to];
    const tables = this.spec.lines.map(([channel]) => {
      const c = answer.channels?.[channel];
      return c ? [c.t, c.v] : [[], []];
    });
    const data = tables.length ? uPlot.join(tables) : [[]];
    let points = 0;
    for (const [, v] of tables) points += v.filter((x) => x !== null && x !== undefined).length;
    this.figure.dataset.points = String(points);
    this.caption.querySelector('.chart-note').textContent =
      points ? '' : ' – no readings in this range';
    const width = this.width();
    if (!this.plot) {
      this.plot = new uPlot(this.options(width), data, this.holder);
      this.labelCanvas();
    } else {
      this.plot.setData(data, true);
    }
  }

  labelCanvas() {
    const canvas = this.holder.querySelector('canvas');
    if (canvas) {
      canvas.setAttribute('role', 'img');
      canvas.setAttribute('aria-label', `${this.spec.title} over time`);
    }
  }

  width() {
    return Math.max(240, Math.floor(this.figure.clientWidth || 400) - 4);
  }

  resize() {
    if (this.plot) this.plot.setSize({ width: this.width(), height: HEIGHT });
  }

  destroy() {
    if (this.plot) this.plot.destroy();
    this.plot = null;
  }
}
