// Rig update: a firmware file sent to chosen nodes (POST /api/v1/uploads), then each node's
// progress and result as the server's `upload` messages report them.

import { ApiError, post } from './api.js';
import { announce, h, setText } from './dom.js';
import { firmwareText, nodeName, when } from './format.js';
import { on, setJob, store } from './store.js';

// The words for each state. A state the page does not know is shown as the server names it,
// so a node is called complete only when the server says "complete".
export const STATE_TEXT = {
  waiting: 'Waiting',
  uploading: 'Uploading',
  complete: 'Complete',
  unchanged: 'Unchanged',
  failed: 'Failed',
  skipped: 'Skipped',
};
const FILE_HINT = 'A firmware data file (.FUD or .NIP).';
const FINAL = new Set(['complete', 'unchanged', 'failed', 'skipped']);

export function stateText(state) {
  return Object.hasOwn(STATE_TEXT, state) ? STATE_TEXT[state] : String(state ?? 'unknown');
}

export function jobCounts(job) {
  const counts = {};
  for (const part of job.nodes ?? []) counts[part.state] = (counts[part.state] ?? 0) + 1;
  return Object.entries(counts).map(([state, n]) => `${n} ${stateText(state).toLowerCase()}`)
    .join(', ');
}

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1048576).toFixed(1)} MiB`;
}

export class UpdateView {
  constructor(root) {
    this.root = root;
    this.chosen = new Set();
    this.shownJob = null;

    this.file = h('input', { type: 'file', id: 'fw-file', 'aria-describedby': 'fw-file-info' });
    this.fileInfo = h('p', { class: 'hint', id: 'fw-file-info' }, FILE_HINT);
    this.file.addEventListener('change', () => this.renderFile());

    this.all = h('input', { type: 'checkbox', id: 'select-all' });
    this.all.addEventListener('change', () => {
      for (const node of store.nodes.values()) {
        if (!this.selectable(node)) continue;
        if (this.all.checked) this.chosen.add(node.serial);
        else this.chosen.delete(node.serial);
      }
      this.renderNodes();
    });
    this.nodeList = h('ul', { class: 'node-choices' });
    this.onlyOther = h('input', { type: 'checkbox', id: 'only-other', 'aria-controls': 'fw-version' });
    // A firmware file does not name its version: the user says it (guessed from the file's name).
    this.version = h('input', {
      type: 'text', id: 'fw-version', inputmode: 'decimal', autocomplete: 'off', size: 8,
      placeholder: '2.4.0', disabled: true, 'aria-describedby': 'fw-version-hint',
    });
    this.onlyOther.addEventListener('change', () => {
      this.version.disabled = !this.onlyOther.checked;
      if (this.onlyOther.checked && !this.version.value) this.version.focus();
    });
    this.start = h('button', { type: 'submit', class: 'primary' }, 'Start update');
    this.status = h('p', { class: 'form-status', id: 'update-status' });

    const form = h('form', { id: 'update-form', class: 'panel', 'aria-describedby': 'update-status' },
      h('h3', {}, 'New update'),
      h('div', { class: 'field' }, h('label', { for: 'fw-file' }, 'Firmware file'), this.file,
        this.fileInfo),
      h('fieldset', {}, h('legend', {}, 'Nodes'),
        h('p', { class: 'select-all' }, this.all, h('label', { for: 'select-all' }, 'Select all')),
        this.nodeList),
      h('div', { class: 'check' },
        h('p', {}, this.onlyOther,
          h('label', { for: 'only-other' }, 'Only nodes whose firmware differs from the file\'s version')),
        h('p', { class: 'version' }, h('label', { for: 'fw-version' }, 'Version in the file'),
          this.version,
          h('span', { class: 'hint', id: 'fw-version-hint' }, 'nodes on it are skipped'))),
      h('p', { class: 'actions' }, this.start), this.status);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.submit();
    });

    this.jobTitle = h('h3', { id: 'job-heading' }, 'Progress and results');
    this.jobInfo = h('p', { class: 'summary', id: 'job-summary' }, 'No update yet.');
    this.jobBody = h('tbody');
    this.jobTable = h('table', { class: 'job', id: 'job-table', hidden: true },
      h('caption', { class: 'visually-hidden' }, 'Progress and result of each node'),
      h('thead', {}, h('tr', {}, ['Node', 'Progress', 'Result', 'Before', 'After', 'Message']
        .map((t) => h('th', { scope: 'col' }, t)))),
      this.jobBody);
    this.earlier = h('ul', { class: 'earlier' });
    this.earlierSection = h('section', { class: 'panel', 'aria-labelledby': 'earlier-heading', hidden: true },
      h('h3', { id: 'earlier-heading' }, 'Earlier updates'), this.earlier);

    root.append(h('div', { class: 'update-grid' }, form,
      h('section', { class: 'panel', id: 'job', 'aria-labelledby': 'job-heading' },
        this.jobTitle, this.jobInfo, h('div', { class: 'table-wrap' }, this.jobTable))),
    this.earlierSection);

    on('nodes', () => this.renderNodes());
    on('node', () => this.renderNodes());
    on('jobs', (job, before) => this.jobChanged(job, before));
    this.renderNodes();
  }

  selectable(node) {
    return node.present && !node.upload;
  }

  renderFile() {
    const f = this.file.files?.[0];
    const named = f?.name.match(/(\d+)\.(\d+)\.(\d+)/);
    if (named) this.version.value = named[0];
    setText(this.fileInfo, f ? `${f.name}, ${sizeText(f.size)}` : FILE_HINT);
  }

  renderNodes() {
    const nodes = [...store.nodes.values()];
    const key = JSON.stringify(nodes.map((n) => [n.serial, n.label, n.firmware, n.build, n.present,
      Boolean(n.upload)]));
    if (key !== this.nodesKey) {
      this.nodesKey = key;
      const focused = document.activeElement?.id;
      this.nodeList.replaceChildren(...nodes.map((node) => {
        const id = `choose-${node.serial}`;
        const box = h('input', {
          type: 'checkbox', id, value: node.serial, disabled: !this.selectable(node),
          'aria-describedby': `${id}-note`,
        });
        box.addEventListener('change', () => {
          if (box.checked) this.chosen.add(node.serial);
          else this.chosen.delete(node.serial);
          this.renderAll();
        });
        const note = !node.present ? 'absent' : node.upload ? 'updating now' : firmwareText(node);
        return h('li', { class: node.present ? '' : 'absent' }, box,
          h('label', { for: id }, `${nodeName(node)} (${node.serial})`),
          h('span', { class: 'note', id: `${id}-note` }, note));
      }));
      if (focused && document.getElementById(focused)) document.getElementById(focused).focus();
    }
    for (const node of nodes) if (!this.selectable(node)) this.chosen.delete(node.serial);
    for (const box of this.nodeList.querySelectorAll('input')) box.checked = this.chosen.has(box.value);
    this.renderAll();
  }

  renderAll() {
    const selectable = [...store.nodes.values()].filter((n) => this.selectable(n));
    const chosen = selectable.filter((n) => this.chosen.has(n.serial)).length;
    this.all.checked = selectable.length > 0 && chosen === selectable.length;
    this.all.indeterminate = chosen > 0 && chosen < selectable.length;
    this.all.disabled = selectable.length === 0;
  }

  async submit() {
    const file = this.file.files?.[0];
    const serials = [...store.nodes.keys()].filter((s) => this.chosen.has(s));
    this.status.className = 'form-status error';
    if (!file) {
      setText(this.status, 'Choose a firmware file first.');
      this.file.focus();
      return;
    }
    if (!serials.length) {
      setText(this.status, 'Choose at least one node.');
      (this.nodeList.querySelector('input:not([disabled])') ?? this.all).focus();
      return;
    }
    const version = this.version.value.trim();
    if (this.onlyOther.checked && !/^\d+(\.\d+){1,3}$/.test(version)) {
      setText(this.status, 'Give the version the file brings (as 2.4.0) to skip the nodes on it.');
      this.version.focus();
      return;
    }
    this.start.disabled = true;
    this.status.className = 'form-status';
    setText(this.status, `Sending ${file.name} to ${serials.length} ${serials.length === 1 ? 'node' : 'nodes'}…`);
    let query = `nodes=${serials.map(encodeURIComponent).join(',')}`;
    if (this.onlyOther.checked) query += `&only_other=1&version=${encodeURIComponent(version)}`;
    query += `&file=${encodeURIComponent(file.name)}`;
    try {
      const answer = await post(`api/v1/uploads?${query}`, file);
      this.status.className = 'form-status ok';
      setText(this.status, `Update ${answer.job.id} started.`);
      announce(`Update ${answer.job.id} started`);
      this.shownJob = answer.job.id;
      this.chosen.clear();
      setJob(answer.job);
      this.renderNodes();
    } catch (err) {
      this.status.className = 'form-status error';
      const text = err instanceof ApiError ? err.message : String(err);
      setText(this.status, `Not started: ${text}`);
      announce(`Update not started: ${text}`);
    } finally {
      this.start.disabled = false;
    }
  }

  jobChanged(job, before) {
    if (job) {
      if (this.shownJob === null || job.id > this.shownJob) this.shownJob = job.id;
      if (job.done && before && !before.done) {
        announce(`Update ${job.id} of ${job.file} finished: ${jobCounts(job)}`);
      }
    } else {
      const newest = Math.max(...store.jobs.keys());
      if (Number.isFinite(newest) && (this.shownJob === null || newest > this.shownJob)) {
        this.shownJob = newest;
      }
    }
    this.renderJob();
    this.renderEarlier();
  }

  renderJob() {
    const job = store.jobs.get(this.shownJob);
    if (!job) return;
    this.jobTable.hidden = false;
    const parts = job.nodes ?? [];
    setText(this.jobInfo, `Update ${job.id}: ${job.file ?? 'firmware'}` +
      `${job.started ? `, started ${when(job.started)}` : ''} – ` +
      `${job.done ? 'finished' : 'running'}: ${jobCounts(job)}`);
    this.jobInfo.dataset.done = job.done ? '1' : '0';
    const rows = new Map([...this.jobBody.children].map((tr) => [tr.dataset.serial, tr]));
    if (this.jobBody.dataset.job !== String(job.id)) {
      this.jobBody.replaceChildren();
      rows.clear();
      this.jobBody.dataset.job = String(job.id);
    }
    for (const part of parts) {
      let tr = rows.get(part.serial);
      if (!tr) {
        tr = h('tr', { 'data-serial': part.serial },
          h('th', { scope: 'row', 'data-label': 'Node' }),
          h('td', { class: 'progress', 'data-label': 'Progress' },
            h('progress', { max: 100, value: 0 }), h('span', { class: 'percent' })),
          h('td', { class: 'result', 'data-label': 'Result' }, h('span', { class: 'state' })),
          h('td', { class: 'before', 'data-label': 'Before' }),
          h('td', { class: 'after', 'data-label': 'After' }),
          h('td', { class: 'message', 'data-label': 'Message' }));
        this.jobBody.append(tr);
      }
      const name = part.label || store.nodes.get(part.serial)?.label || part.serial;
      if (!tr.children[0].firstChild) {
        tr.children[0].append(h('span', { class: 'name' }), h('span', { class: 'serial' }));
      }
      setText(tr.children[0].querySelector('.name'), name);
      setText(tr.children[0].querySelector('.serial'), `Serial ${part.serial}`);
      const percent = Math.max(0, Math.min(100, Number(part.percent) || 0));
      const bar = tr.querySelector('progress');
      bar.value = percent;
      bar.setAttribute('aria-label', `Upload to ${name}`);
      setText(tr.querySelector('.percent'), `${percent} %`);
      const state = tr.querySelector('.state');
      setText(state, stateText(part.state));
      state.className = `state ${FINAL.has(part.state) ? part.state : 'running'}`;
      tr.dataset.state = part.state;
      setText(tr.querySelector('.before'), part.before ?? '–');
      setText(tr.querySelector('.after'), part.after ?? '–');
      setText(tr.querySelector('.message'), part.message ?? '');
    }
  }

  renderEarlier() {
    const jobs = [...store.jobs.values()].filter((j) => j.id !== this.shownJob)
      .sort((a, b) => b.id - a.id).slice(0, 10);
    this.earlierSection.hidden = jobs.length === 0;
    this.earlier.replaceChildren(...jobs.map((job) => h('li', {},
      h('button', { type: 'button', class: 'link', onclick: () => {
        this.shownJob = job.id;
        this.renderJob();
        this.renderEarlier();
        this.jobTitle.scrollIntoView({ block: 'nearest' });
      } }, `Update ${job.id}`),
      ` ${job.file ?? ''}${job.started ? `, ${when(job.started)}` : ''}: ${jobCounts(job)}`)));
  }
}
