// Texts of readings, times and ages as the page shows them.

// Names and units of the log's channels, used until /api/v1/nodes has given its own.
export const CHANNELS = {
  mains_voltage: { title: 'Mains voltage', unit: 'V', digits: 1 },
  load_current: { title: 'Load current', unit: 'A', digits: 1 },
  circuit_temperature: { title: 'Circuit', unit: '°C', digits: 1 },
  outside_temperature: { title: 'Outside', unit: '°C', digits: 1 },
  inside_temperature: { title: 'Inside', unit: '°C', digits: 1 },
  inside_aux_temperature: { title: 'Inside aux', unit: '°C', digits: 1 },
  humidity: { title: 'Humidity', unit: '%', digits: 1 },
  humidity_aux: { title: 'Humidity aux', unit: '%', digits: 1 },
  fan1_speed: { title: 'Fan 1', unit: 'rpm', digits: 0 },
  fan2_speed: { title: 'Fan 2', unit: 'rpm', digits: 0 },
  fan3_speed: { title: 'Fan 3', unit: 'rpm', digits: 0 },
  fan4_speed: { title: 'Fan 4', unit: 'rpm', digits: 0 },
  fan_drive: { title: 'Fan drive', unit: '%', digits: 0 },
  relay_auto: { title: 'Relay auto', unit: '', digits: 0 },
  power_on: { title: 'Power on', unit: '', digits: 0 },
  lamp_on: { title: 'Lamp on', unit: '', digits: 0 },
};

export const FANS = ['fan1_speed', 'fan2_speed', 'fan3_speed', 'fan4_speed'];

let units = {};
let titles = {};

// Units and titles as the server names them (they win over the table above).
export function setNames(newUnits, newTitles) {
  units = newUnits || {};
  titles = newTitles || {};
}

export function unitOf(channel) {
  return units[channel] ?? CHANNELS[channel]?.unit ?? '';
}

export function titleOf(channel) {
  return titles[channel] ?? CHANNELS[channel]?.title ?? channel;
}

export function number(value, channel) {
  const digits = CHANNELS[channel]?.digits ?? 1;
  return value.toFixed(digits);
}

// A reading with its unit; a faulty sensor's text; "–" for an absent one.
export function reading(last, channel) {
  if (!last) return '–';
  const fault = last.faults?.[channel];
  if (fault) return fault;
  const value = last.readings?.[channel];
  if (value === null || value === undefined) return '–';
  const unit = unitOf(channel);
  return unit ? `${number(value, channel)} ${unit}` : number(value, channel);
}

// "4 s", "3 min", "2 h", "5 d": how long ago, from seconds.
export function age(seconds) {
  if (!Number.isFinite(seconds)) return '';
  const s = Math.max(0, seconds);
  if (s < 120) return `${Math.floor(s)} s`;
  if (s < 7200) return `${Math.round(s / 60)} min`;
  if (s < 172800) return `${Math.round(s / 3600)} h`;
  return `${Math.round(s / 86400)} d`;
}

const timeOnly = new Intl.DateTimeFormat(undefined, {
  hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
});
const dateTime = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: '2-digit', day: '2-digit',
  hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
});

// A time of today as its clock time, another day's with its date.
export function when(ms) {
  const d = new Date(ms);
  const now = new Date();
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
    d.getDate() === now.getDate();
  return today ? timeOnly.format(d) : dateTime.format(d);
}

// Lamp controllers have readings, a label and a relay; other models only their identity.
export function isLampController(node) {
  return /lamp controller/i.test(node?.model ?? '');
}

export function nodeName(node) {
  if (!node) return '';
  return node.label ? node.label : `Node ${node.serial}`;
}

export function firmwareText(node) {
  if (!node?.firmware) return '–';
  return node.build !== undefined && node.build !== null && node.build >= 0
    ? `${node.firmware} (build ${node.build})` : node.firmware;
}

export function linkText(node) {
  const link = node?.link === 'net' ? 'Network' : node?.link === 'usb' ? 'USB' : (node?.link ?? '');
  return node?.address ? `${link}: ${node.address}` : link;
}
