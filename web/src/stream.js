// The server's event stream: EventSource when no token is set; with a token, fetch() reads the
// stream with an Authorization header (EventSource cannot send one) and parses it here. Either
// way a dropped stream is opened again, and onReconnect runs once it is back, so the page can
// reload what it may have missed.

import { authHeader, token } from './api.js';

export const TYPES = ['sample', 'node', 'event', 'upload'];
const MAX_DELAY_MS = 10000;
const SILENCE_MS = 40000;  // the server sends a keep-alive every 15 s

export class Stream {
  constructor(url, { onMessage, onState, onReconnect }) {
    this.url = url;
    this.onMessage = onMessage;
    this.onState = onState;
    this.onReconnect = onReconnect;
    this.generation = 0;
    this.opened = false;
    this.delay = 1000;
    this.lastId = '';
    this.state = '';
  }

  start() {
    this.stop();
    const generation = ++this.generation;
    this.setState(this.opened ? 'reconnecting' : 'connecting');
    if (token()) this.runFetch(generation);
    else this.runEventSource(generation);
  }

  stop() {
    ++this.generation;
    clearTimeout(this.retryTimer);
    clearInterval(this.watchdog);
    if (this.source) this.source.close();
    this.source = null;
    if (this.abort) this.abort.abort();
    this.abort = null;
  }

  setState(state, detail = '') {
    if (state === this.state && detail === this.detail) return;
    this.state = state;
    this.detail = detail;
    this.onState(state, detail);
  }

  connected(generation) {
    if (generation !== this.generation) return;
    this.delay = 1000;
    const again = this.opened;
    this.opened = true;
    this.setState('live');
    if (again) this.onReconnect();
  }

  retryLater(generation) {
    if (generation !== this.generation) return;
    this.stop();
    const next = ++this.generation;
    this.setState(this.opened ? 'reconnecting' : 'connecting');
    this.retryTimer = setTimeout(() => {
      if (next === this.generation) this.start();
    }, this.delay);
    this.delay = Math.min(this.delay * 2, MAX_DELAY_MS);
  }

  dispatch(type, data, id) {
    if (id) this.lastId = id;
    let parsed;
    try {
      parsed = JSON.parse(data);
    } catch {
      return;  // not ours to show
    }
    this.onMessage(type, parsed);
  }

  runEventSource(generation) {
    const source = new EventSource(this.url);
    this.source = source;
    source.onopen = () => this.connected(generation);
    for (const type of TYPES) {
      source.addEventListener(type, (e) => {
        if (generation === this.generation) this.dispatch(type, e.data, e.lastEventId);
      });
    }
    source.onerror = () => {
      if (generation !== this.generation) return;
      if (source.readyState === EventSource.CLOSED) {
        // EventSource gives up on an error status: ask why, then try again later.
        this.probe(generation);
      } else {
        this.setState('reconnecting');  // EventSource reconnects by itself
      }
    };
  }

  async probe(generation) {
    try {
      const response = await fetch(this.url, { headers: { Accept: 'text/event-stream' } });
      if (response.body) response.body.cancel().catch(() => {});
      if (generation !== this.generation) return;
      if (response.status === 401) {
        this.stop();
        this.setState('token', token() ? 'The token was refused' : 'A token is needed');
        return;
      }
    } catch {
      // Unreachable: try again as for any other failure.
    }
    this.retryLater(generation);
  }

  async runFetch(generation) {
    const abort = new AbortController();
    this.abort = abort;
    const headers = { Accept: 'text/event-stream', ...authHeader() };
    if (this.lastId) headers['Last-Event-ID'] = this.lastId;
    let response;
    try {
      response = await fetch(this.url, { headers, signal: abort.signal, cache: 'no-store' });
    } catch {
      this.retryLater(generation);
      return;
    }
    if (generation !== this.generation) return;
    if (response.status === 401) {
      this.stop();
      this.setState('token', 'The token was refused');
      return;
    }
    if (!response.ok || !response.body) {
      this.retryLater(generation);
      return;
    }
    this.connected(generation);
    let heard = Date.now();
    this.watchdog = setInterval(() => {
      if (Date.now() - heard > SILENCE_MS) abort.abort();
    }, 5000);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    const parser = new EventParser((type, data, id) => {
      if (generation === this.generation && TYPES.includes(type)) this.dispatch(type, data, id);
    });
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        heard = Date.now();
        parser.push(value);
      }
    } catch {
      // Aborted or dropped: reconnect below.
    }
    clearInterval(this.watchdog);
    this.retryLater(generation);
  }
}

// The text/event-stream format: fields per line, a blank line ends a message, ":" a comment.
export class EventParser {
  constructor(deliver) {
    this.deliver = deliver;
    this.buffer = '';
    this.reset();
  }

  reset() {
    this.type = '';
    this.data = [];
    this.id = '';
  }

  push(text) {
    this.buffer += text;
    // A "\r" at the very end may be the first half of "\r\n": it waits for the next chunk.
    const end = this.buffer.endsWith('\r') ? this.buffer.length - 1 : this.buffer.length;
    const lines = this.buffer.slice(0, end).split(/\r\n|\r|\n/);
    this.buffer = lines.pop() + this.buffer.slice(end);
    for (const line of lines) this.line(line);
  }

  line(line) {
    if (line === '') {
      if (this.data.length) this.deliver(this.type || 'message', this.data.join('\n'), this.id);
      this.reset();
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.type = value;
    else if (field === 'data') this.data.push(value);
    else if (field === 'id') this.id = value;
  }
}
