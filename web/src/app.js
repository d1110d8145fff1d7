// The dashboard of kelt-cli serve: loads the rig, follows the event stream and shows one of four
// pages by the address's hash: #/ (rig), #/node/SERIAL, #/events, #/update.

import { ApiError, getJson, onTokenChange, setToken, token } from './api.js';
import { announce, h, setText } from './dom.js';
import { nodeName } from './format.js';
import { EventsView } from './events.js';
import { NodeView } from './node.js';
import { RigView } from './rig.js';
import { Stream } from './stream.js';
import {
  addEvent, addSample, lastEventId, on, setEvents, setJob, setJobs, setNode, setNodes, store,
} from './store.js';
import { UpdateView } from './update.js';

const pages = {
  rig: document.getElementById('page-rig'),
  node: document.getElementById('page-node'),
  events: document.getElementById('page-events'),
  update: document.getElementById('page-update'),
};
const problem = document.getElementById('problem');

new RigView(pages.rig.querySelector('.content'));
const nodeView = new NodeView(pages.node);
new EventsView(pages.events.querySelector('.content'));
new UpdateView(pages.update.querySelector('.content'));

function showProblem(text) {
  problem.hidden = !text;
  setText(problem, text ?? '');
}

// Routing -------------------------------------------------------------------------------------

function route() {
  const hash = decodeURIComponent(location.hash.replace(/^#\/?/, ''));
  const node = hash.match(/^node\/(.+)$/);
  if (node) return { page: 'node', serial: node[1] };
  if (hash === 'events') return { page: 'events' };
  if (hash === 'update') return { page: 'update' };
  return { page: 'rig' };
}

const titles = { rig: 'Rig', events: 'Events', update: 'Rig update' };

function showPage(moveFocus) {
  const where = route();
  for (const [name, el] of Object.entries(pages)) el.hidden = name !== where.page;
  for (const link of document.querySelectorAll('nav.pages a')) {
    const current = link.dataset.page === where.page;
    if (current) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  if (where.page === 'node') nodeView.show(where.serial);
  else {
    nodeView.hide();
    document.title = `${titles[where.page]} – Kelt rig`;
  }
  if (moveFocus) {
    const heading = pages[where.page].querySelector('h2');
    if (heading) heading.focus({ preventScroll: false });
  }
}

window.addEventListener('hashchange', () => showPage(true));

// Loading -------------------------------------------------------------------------------------

async function loadNodes() {
  const answer = await getJson('api/v1/nodes');
  setNodes(answer);
  for (const node of store.nodes.values()) notePresence(node);
}

async function loadEvents() {
  const since = lastEventId();
  const answer = await getJson(since === null ? 'api/v1/events?limit=200'
    : `api/v1/events?since=${since}&limit=500`);
  if (since === null) setEvents(answer.events ?? []);
  else for (const e of answer.events ?? []) addEvent(e);
}

async function loadJobs() {
  const answer = await getJson('api/v1/uploads');
  setJobs(answer.jobs ?? []);
}

async function loadAll() {
  try {
    await loadNodes();
    await Promise.all([loadEvents(), loadJobs()]);
    showProblem('');
    return true;
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) {
      showProblem(`${err.message}. Enter the token under "Token".`);
      tokenDetails.open = true;
    } else {
      showProblem(`The rig cannot be loaded: ${err.message}`);
    }
    return false;
  }
}

// Presence changes are announced wherever the page stands.
const present = new Map();
function notePresence(node) {
  const was = present.get(node.serial);
  present.set(node.serial, node.present);
  if (was === undefined || was === node.present) return;
  announce(node.present ? `${nodeName(node)} is present again` : `${nodeName(node)} is absent`);
}
on('node', notePresence);

// The stream ----------------------------------------------------------------------------------

const connection = document.getElementById('connection');
const connectionText = connection.querySelector('.text');
const STATE_TEXT = {
  connecting: 'Connecting…',
  live: 'Live',
  reconnecting: 'Reconnecting…',
  token: 'Token needed',
};
let everLive = false;

const stream = new Stream('api/v1/stream', {
  onMessage(type, data) {
    if (type === 'sample') addSample(data);
    else if (type === 'node') setNode(data);
    else if (type === 'event') {
      addEvent(data);
      // Alerts come and go with their events; the node's list is read again.
      if (data.serial && data.kind?.startsWith('alert')) {
        getJson(`api/v1/nodes/${encodeURIComponent(data.serial)}`).then(setNode).catch(() => {});
      }
    } else if (type === 'upload') setJob(data);
  },
  onState(state, detail) {
    connection.dataset.state = state;
    setText(connectionText, STATE_TEXT[state] ?? state);
    connection.title = detail || '';
    if (state === 'live' && everLive) announce('Connection to the server is back');
    if (state === 'reconnecting' && everLive) announce('Connection to the server lost, reconnecting');
    if (state === 'token') {
      announce(detail || 'A token is needed');
      showProblem(`${detail || 'A token is needed'}: the live view stops. Enter the token under "Token".`);
      tokenDetails.open = true;
    }
    if (state === 'live') everLive = true;
  },
  async onReconnect() {
    // What happened while the stream was down is read again.
    await loadAll();
  },
});

// The token -----------------------------------------------------------------------------------

const tokenDetails = document.getElementById('token-details');
const tokenForm = document.getElementById('token-form');
const tokenInput = document.getElementById('token');
const tokenState = document.getElementById('token-state');

function renderToken() {
  setText(tokenState, token() ? 'set' : 'none');
}

tokenForm.addEventListener('submit', (e) => {
  e.preventDefault();
  setToken(tokenInput.value.trim());
  tokenInput.value = '';
});
document.getElementById('token-forget').addEventListener('click', () => {
  setToken('');
  tokenInput.value = '';
});
window.addEventListener('kelt-token-needed', () => { tokenDetails.open = true; });
onTokenChange(async (value) => {
  renderToken();
  announce(value ? 'Token set' : 'Token forgotten');
  await loadAll();
  stream.start();
});

// Start ---------------------------------------------------------------------------------------

renderToken();
showPage(false);
await loadAll();
stream.start();
