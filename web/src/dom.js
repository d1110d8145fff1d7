// Small DOM helpers and the polite announcer.

// h('a', {href: '#/'}, 'text', child...): an element; attributes starting with "on" are
// listeners, `class`, `text` and `hidden` are set as properties.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      el.className = value;
    } else if (key === 'text') {
      el.textContent = value;
    } else if (key === 'hidden') {
      el.hidden = Boolean(value);
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Status changes are said by screen readers through one polite live region. Messages that come
// close together are said together, and a message equal to one still pending is dropped.
const pending = [];
let timer = null;

export function announce(message) {
  if (!message || pending.includes(message)) return;
  pending.push(message);
  if (timer) return;
  timer = setTimeout(() => {
    timer = null;
    const region = document.getElementById('announcer');
    const text = pending.splice(0).join('. ');
    if (!region) return;
    // A new text node, so the same words said again are read again.
    region.textContent = '';
    region.append(document.createTextNode(text));
  }, 700);
}
