// The device tree: categories, boards, cores and instances, opened level by
// level, with live statuses and counts; boards are added, renamed and removed
// here.
import { Component } from 'preact';
import { useEffect, useMemo, useReducer, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call } from '../api.js';
import { state } from '../store.js';
import { TreeModel } from '../tree.js';
import { BOARD_TYPES, KIND, StatusBadge, isBoard, kindOf, kindText, statusText } from '../nodes.js';
import { Dialog, ErrorLine, Field, FormEnd, formatTime, useAction } from '../ui.js';

// Boards and cores: what korven checks and probes, and can say why about.
const isChecked = (node) => isBoard(node) || kindOf(node.type) === KIND.CLUSTER_CORE;

function Counts({ model, id }) {
  const c = model.counts(id);
  if (!c) return null;
  const parts = [...c.byStatus.entries()].sort((a, b) => a[0] - b[0]);
  return html`<span class="counts" data-total=${c.total}>
    ${t('tree.children', c.total)}
    ${parts.map(([code, n]) => html` <span class=${`dot st-${code < 0 ? 'm1' : code}`} title=${statusText(code)}>${n}</span>`)}
  </span>`;
}

// One node's row and, when open, its children. A row renders again only when
// the model marks its node (its own record, its children's set or states, or
// its being opened), never because a neighbour changed.
export class Row extends Component {
  componentDidMount() {
    this.off = this.props.model.watch(this.props.id, () => this.forceUpdate());
  }

  componentWillUnmount() {
    this.off?.();
  }

  // Its texts are in the language it was drawn in: a switch draws it again.
  shouldComponentUpdate(next) {
    return next.id !== this.props.id || next.depth !== this.props.depth || next.model !== this.props.model ||
      this.lang !== state.lang;
  }

  render({ model, id, depth, actions }) {
    this.lang = state.lang;
    const node = model.info.get(id);
    if (!node) return null;
    const kind = kindOf(node.type);
    const leaf = kind === KIND.ANDROID;
    const isOpen = model.isOpen(id);
    return html`<li role="treeitem" aria-expanded=${leaf ? undefined : String(isOpen)} aria-level=${depth + 1}
        data-id=${node.id} class=${'node kind-' + kind}>
      <div class="row" style=${`--depth:${depth}`}>
        ${leaf
          ? html`<span class="twisty"></span>`
          : html`<button type="button" class="twisty ghost" aria-label=${isOpen ? t('tree.close') : t('tree.open')}
              onClick=${() => model.toggle(id)}>${isOpen ? '▾' : '▸'}</button>`}
        <span class="name">${leaf
          ? html`<a href=${'#/instance?id=' + encodeURIComponent(node.id)}>${node.name || node.id}</a>`
          : node.name || node.id}</span>
        <span class="kind muted">${kindText(node.type)}</span>
        ${node.ip && html`<span class="ip mono">${node.ip}</span>`}
        ${kind !== KIND.TAG && html`<${StatusBadge} code=${node.status} />`}
        ${kind === KIND.ANDROID && node.index !== undefined && html`<span class="muted">#${node.index}</span>`}
        ${node.desc && html`<span class="desc muted">${node.desc}</span>`}
        <${Counts} model=${model} id=${node.id} />
        ${isChecked(node) &&
        html`<span class="actions">
          <button type="button" class="small diag-open" onClick=${() => actions.diag(node)}>${t('diag.open')}</button>
          ${isBoard(node) && html`
          <button type="button" class="small" onClick=${() => actions.edit(node)}>${t('tree.rename')}</button>
          <button type="button" class="small danger" onClick=${() => actions.del(node)}>${t('common.delete')}</button>`}
        </span>`}
      </div>
      ${isOpen && html`<${Level} model=${model} pid=${node.id} depth=${depth + 1} actions=${actions} />`}
    </li>`;
  }
}

const byPlace = (a, b) => (a.index ?? 0) - (b.index ?? 0) || String(a.name).localeCompare(b.name);

function Level({ model, pid, depth, actions }) {
  const [run, busy, error] = useAction();
  // Boards and cores show their counts while still closed.
  const prefetch = () => {
    const counted = (model.children(pid) || []).filter((n) => isBoard(n) || kindOf(n.type) === KIND.CLUSTER_CORE);
    model.prefetch(counted.map((n) => n.id));
  };
  const read = () =>
    run(async () => {
      await model.load(pid);
      prefetch();
    });
  // A level read before opens without a busy state (two renders fewer per
  // level, which counts when a thousand open at once).
  useEffect(() => { if (model.loaded(pid)) prefetch(); else read(); }, [pid]);
  const kids = model.children(pid);
  if (!kids) {
    return html`<div class="muted pad" style=${`--depth:${depth}`}>${busy ? t('common.loading') : ''}
      ${error && html`<${ErrorLine} error=${error} /><button type="button" class="small" onClick=${read}>${t('tree.retry')}</button>`}</div>`;
  }
  if (!kids.length) return html`<p class="muted pad" style=${`--depth:${depth}`}>${t('tree.empty')}</p>`;
  kids.sort(byPlace);
  return html`<ul role=${depth ? 'group' : 'tree'} class="tree" aria-label=${depth ? undefined : t('nav.devices')}>
    ${kids.map((n) => html`<${Row} key=${n.id} model=${model} id=${n.id} depth=${depth} actions=${actions} />`)}
  </ul>`;
}

function AddBoard({ onClose, onAdded }) {
  const [ttype, setType] = useState('z36');
  const [ip, setIp] = useState('');
  const [name, setName] = useState('');
  const [run, busy, error] = useAction();
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      await call('term', 'info', 'add', { ttype, ip: ip.trim(), name: name.trim() });
      onAdded(ttype);
    });
  };
  return html`<${Dialog} title=${t('tree.addBoard')} onClose=${onClose}>
    <form onSubmit=${submit} id="add-board">
      <${Field} label=${t('tree.boardType')}>
        <select name="ttype" value=${ttype} onChange=${(e) => setType(e.target.value)}>
          ${BOARD_TYPES.map((x) => html`<option value=${x}>${t('ttype.' + x)}</option>`)}
        </select>
      <//>
      <${Field} label=${t('tree.ip')}>
        <input name="ip" required inputmode="decimal" pattern="[0-9]{1,3}(\\.[0-9]{1,3}){3}" value=${ip}
          onInput=${(e) => setIp(e.target.value)} />
      <//>
      <${Field} label=${t('tree.name')}>
        <input name="name" required value=${name} onInput=${(e) => setName(e.target.value)} />
      <//>
      <${FormEnd} error=${error} busy=${busy} onClose=${onClose} label=${t('common.add')} />
    </form>
  <//>`;
}

function EditNode({ node, onClose, onDone }) {
  const [name, setName] = useState(node.name);
  const [desc, setDesc] = useState(node.desc || '');
  const [run, busy, error] = useAction();
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      await call('term', 'info', 'edit', { id: node.id, name: name.trim(), desc });
      onDone();
    });
  };
  return html`<${Dialog} title=${t('tree.renameTitle', node.name)} onClose=${onClose}>
    <form onSubmit=${submit} id="edit-node">
      <${Field} label=${t('tree.name')}>
        <input name="name" required value=${name} onInput=${(e) => setName(e.target.value)} />
      <//>
      <${Field} label=${t('tree.desc')}>
        <input name="desc" value=${desc} onInput=${(e) => setDesc(e.target.value)} />
      <//>
      <${FormEnd} error=${error} busy=${busy} onClose=${onClose} label=${t('common.save')} />
    </form>
  <//>`;
}

function DeleteNode({ node, onClose, onDone }) {
  const [run, busy, error] = useAction();
  return html`<${Dialog} title=${t('tree.deleteTitle')} onClose=${onClose}>
    <p>${t('tree.deleteText', node.name, node.ip)}</p>
    <${ErrorLine} error=${error} />
    <div class="buttons">
      <button type="button" class="danger" disabled=${busy}
        onClick=${() => run(async () => { await call('term', 'info', 'del', { id: node.id }); onDone(); })}>${t('common.delete')}</button>
      <button type="button" onClick=${onClose}>${t('common.cancel')}</button>
    </div>
  <//>`;
}

// A board's or core's last check and probe: when, where it failed and what
// the device, SSH or the registry said; a check can be started from here.
function DiagNode({ node, onClose }) {
  const [diag, setDiag] = useState(null);
  const [asked, setAsked] = useState(false);
  const [run, busy, error] = useAction();
  const read = () => run(async () => setDiag((await call('term', 'info', 'diag', { id: node.id })).data));
  useEffect(() => { read(); }, [node.id]);
  // While a check asked for here runs, the view follows it.
  useEffect(() => {
    if (!asked) return undefined;
    const timer = setInterval(read, 2000);
    return () => clearInterval(timer);
  }, [asked]);
  const check = () => run(async () => {
    await call('term', 'info', 'check', { id: node.id });
    setAsked(true);
    setDiag((await call('term', 'info', 'diag', { id: node.id })).data);
  });
  const rows = diag && [
    ['diag.status', html`<${StatusBadge} code=${diag.status} />`],
    ['diag.lastCheck', formatTime(diag.last_check)],
    ['diag.lastSeen', formatTime(diag.last_seen)],
    ['diag.lastProbe', formatTime(diag.last_probe)],
    ['diag.step', diag.step ? t('diag.step.' + diag.step) : t('diag.passed')],
    ['diag.reason', diag.reason || '—'],
  ];
  return html`<${Dialog} title=${t('diag.title', node.name || node.id, node.ip)} onClose=${onClose}>
    <div id="node-diag" data-step=${diag?.step ?? ''} data-checking=${String(!!diag?.checking)}>
      ${rows
        ? html`<dl class="facts diag">${rows.map(([k, v]) => html`<dt>${t(k)}</dt><dd data-key=${k}>${v}</dd>`)}</dl>`
        : html`<p class="muted">${t('common.loading')}</p>`}
      ${diag?.checking && html`<p class="muted">${t('diag.checking')}</p>`}
      <${ErrorLine} error=${error} />
      <div class="buttons">
        <button type="button" class="primary" id="diag-check" disabled=${busy} onClick=${check}>${t('diag.checkNow')}</button>
        <button type="button" disabled=${busy} onClick=${read}>${t('common.refresh')}</button>
        <button type="button" onClick=${onClose}>${t('common.close')}</button>
      </div>
    </div>
  <//>`;
}

export function DevicesPage() {
  const model = useMemo(() => new TreeModel(), []);
  const [, force] = useReducer((x) => x + 1, 0);
  const [dialog, setDialog] = useState(null);
  useEffect(() => {
    // Only the top level is this component's own; rows watch themselves.
    const off = model.watch('', force);
    // The tests and the fleet benchmark reach the model through this.
    window.korvenTree = model;
    return () => { off(); model.close(); if (window.korvenTree === model) delete window.korvenTree; };
  }, []);
  const actions = useMemo(() => ({
    edit: (n) => setDialog({ kind: 'edit', node: n }),
    del: (n) => setDialog({ kind: 'del', node: n }),
    diag: (n) => setDialog({ kind: 'diag', node: n }),
  }), []);

  const close = () => setDialog(null);
  const reload = () => model.load('');
  // The events normally bring the change; reading the level again also
  // covers a stream that is down at that moment.
  const reloadParent = (node) => () => {
    close();
    model.load(model.parent.get(node.id) ?? '').catch(() => {});
  };

  return html`<section class="page">
    <div class="page-head">
      <h1>${t('nav.devices')}</h1>
      <div class="buttons">
        <button type="button" class="primary" id="add-board-open" onClick=${() => setDialog({ kind: 'add' })}>${t('tree.addBoard')}</button>
        <button type="button" onClick=${reload}>${t('common.refresh')}</button>
      </div>
    </div>
    <${Level} model=${model} pid="" depth=${0} actions=${actions} />
    ${dialog?.kind === 'add' && html`<${AddBoard} onClose=${close} onAdded=${(category) => {
      close();
      reload();
      // The category node is named by the type text; an open one shows the new board.
      if (model.loaded(category)) model.load(category);
    }} />`}
    ${dialog?.kind === 'edit' && html`<${EditNode} node=${dialog.node} onClose=${close} onDone=${reloadParent(dialog.node)} />`}
    ${dialog?.kind === 'del' && html`<${DeleteNode} node=${dialog.node} onClose=${close} onDone=${reloadParent(dialog.node)} />`}
    ${dialog?.kind === 'diag' && html`<${DiagNode} node=${dialog.node} onClose=${close} />`}
  </section>`;
}
