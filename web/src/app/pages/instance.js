// One instance's own page: what the tree knows of it (live through the node
// feed, and read again when the stream comes back), what its core's SDK lists
// for it and its neighbours (read through the device routes), a link to its
// web view, and its removal. Its history (who held it, who drove it, what
// happened to it) is a tab of its own, readable after the instance is gone.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, list, readDeviceList, removeInstanceRoute } from '../api.js';
import { useNodeFeed } from '../node-feed.js';
import { StatusBadge } from '../nodes.js';
import { AuditTable, auditHref } from '../audit.js';
import { Dialog, ErrorLine, Pager, formatTime, useAction } from '../ui.js';

export async function removeInstance(node) {
  const body = await removeInstanceRoute(node);
  // The removal itself goes on in the background.
  if (body?.code === 2) throw new Error(t('inst.gone'));
  return body;
}

// The instance's web view: its own address, its web view port.
export function webViewUrl(node) {
  const host = node.ip || node.hip;
  return node.webrtc > 0 && host ? `http://${host}:${node.webrtc}/` : '';
}

function Facts({ node }) {
  const rows = [
    ['inst.name', node.name],
    ['inst.ip', node.ip],
    ['inst.host', node.hip],
    ['inst.cid', node.cid],
    ['inst.index', node.index],
    ['inst.webrtc', node.webrtc],
    ['inst.apiport', node.apiport],
    ['inst.ctrport', node.ctrport],
    ['field.desc', node.desc],
  ];
  return html`<dl class="facts" id="instance-facts">
    <dt>${t('search.status')}</dt><dd><${StatusBadge} code=${node.status} /></dd>
    ${rows.map(([k, v]) => html`<dt>${t(k)}</dt><dd class=${k === 'inst.cid' ? 'mono' : ''}>${v === '' || v === undefined ? '—' : String(v)}</dd>`)}
  </dl>`;
}

function DeviceList({ node, version }) {
  const [rows, setRows] = useState(null);
  const [run, busy, error] = useAction();
  const read = () => run(async () => setRows(list((await readDeviceList(node.hip)).data)));
  useEffect(() => {
    if (node.hip) read();
  }, [node.hip, version]);
  return html`<section class="card" id="device-list">
    <div class="page-head"><h2>${t('inst.deviceList', node.hip)}</h2>
      <button type="button" onClick=${read} disabled=${busy}>${t('common.refresh')}</button></div>
    <${ErrorLine} error=${error} />
    ${rows && !rows.length && html`<p class="muted">${t('inst.deviceEmpty')}</p>`}
    ${rows && rows.length > 0 && html`<table class="grid">
      <thead><tr><th>${t('inst.name')}</th><th>${t('inst.state')}</th><th>${t('inst.ip')}</th><th>${t('inst.index')}</th>
        <th>${t('inst.webrtc')}</th><th>${t('inst.cid')}</th></tr></thead>
      <tbody>${rows.map((r) => html`<tr key=${r.id} class=${r.id === node.cid ? 'this' : ''}
          aria-current=${r.id === node.cid ? 'true' : undefined} data-cid=${r.id}>
        <td>${r.name}${r.id === node.cid ? html` <span class="muted">(${t('inst.thisOne')})</span>` : ''}</td>
        <td>${r.state}</td><td class="mono">${r.ip}</td><td>${r.index}</td>
        <td>${r.webrtc2 > 0 ? r.webrtc2 : r.webrtc}</td><td class="mono">${String(r.id || '').slice(0, 12)}</td>
      </tr>`)}</tbody>
    </table>`}
  </section>`;
}

function RemoveDialog({ node, onClose, onDone }) {
  const [run, busy, error] = useAction();
  return html`<${Dialog} title=${t('inst.removeTitle')} onClose=${onClose}>
    <p>${t('inst.removeText', node.name, node.hip)}</p>
    <${ErrorLine} error=${error} />
    <div class="buttons">
      <button type="button" class="danger" id="remove-confirm" disabled=${busy}
        onClick=${() => run(async () => { await removeInstance(node); onDone(); })}>${t('inst.remove')}</button>
      <button type="button" onClick=${onClose}>${t('common.cancel')}</button>
    </div>
  <//>`;
}

const GRANT_STATES = ['active', 'ended', 'revoked', 'expired', 'cleared'];
const HISTORY_LIMIT = 20;

function grantState(state) {
  return GRANT_STATES.includes(state) ? t(`hist.state.${state}`) : String(state || '');
}

// The grants as bars over time, oldest on the left; a grant without an end
// (or still running) reaches to now.
function Timeline({ grants }) {
  const now = Math.floor(Date.now() / 1000);
  const spans = grants.filter((g) => g.start > 0).map((g) => ({
    g, from: g.start, until: g.end > 0 && (g.state !== 'active' || g.end < now) ? g.end : Math.max(now, g.end || 0),
  }));
  if (!spans.length) return null;
  const lo = Math.min(...spans.map((s) => s.from));
  // At least a minute wide: a grant made a moment ago is a short bar on a
  // readable axis, not a full one on an axis of a second.
  const hi = Math.max(now, lo + 60, ...spans.map((s) => s.until));
  const span = hi - lo;
  const pct = (x) => `${(100 * (x - lo)) / span}%`;
  return html`<div class="timeline" id="grant-timeline">
    ${[...spans].reverse().map(({ g, from, until }) => html`<div class="tl-row">
      <span class="tl-name" title=${g.uname}>${g.uname}</span>
      <span class="tl-track">
        <span class=${`tl-bar gs-${g.state}`} data-uname=${g.uname}
          style=${`left:${pct(from)};width:max(3px, calc(${pct(until)} - ${pct(from)}))`}
          title=${`${g.uname}: ${formatTime(from)} – ${g.end ? formatTime(g.end) : t('grant.noEnd')} (${grantState(g.state)})`}></span>
        ${now <= hi && html`<span class="tl-now" style=${`left:${pct(now)}`}></span>`}
      </span>
    </div>`)}
    <div class="tl-axis"><span>${formatTime(lo)}</span><span>${formatTime(hi)}</span></div>
  </div>`;
}

function History({ id, onName }) {
  const [page, setPage] = useState(1);
  const [data, setData] = useState(null);
  const [count, setCount] = useState(0);
  const [run, busy, error] = useAction();
  useEffect(() => {
    run(async () => {
      const env = await call('admin', 'audit', 'history', { id, page, limit: HISTORY_LIMIT });
      const d = env.data && typeof env.data === 'object' ? env.data : {};
      setData(d);
      setCount(env.count || 0);
      // A removed instance is still called by its last name.
      if (d.name) onName(d.name);
    });
  }, [id, page]);
  const grants = list(data?.grants);
  const records = list(data?.records);
  return html`<div id="instance-history">
    <${ErrorLine} error=${error} />
    ${busy && !data && html`<p class="muted">${t('common.loading')}</p>`}
    ${data && html`<p id="history-path">${data.exists === false
      ? html`<span class="notice">${t('hist.gone', data.name || id)}</span>`
      : html`<span class="muted">${t('hist.path')}</span> ${data.path || data.name || id}`}
      <a class="button small" href=${auditHref({ node: id })}>${t('hist.openAudit')}</a></p>
    <section class="card">
      <h2>${t('hist.grants')}</h2>
      <${Timeline} grants=${grants} />
      <table class="grid" id="grant-history">
        <thead><tr><th>${t('hist.account')}</th><th>${t('hist.by')}</th><th>${t('hist.start')}</th>
          <th>${t('hist.end')}</th><th>${t('hist.state')}</th></tr></thead>
        <tbody>
          ${grants.map((g, i) => html`<tr key=${i} data-uname=${g.uname} data-state=${g.state}>
            <td><a href=${auditHref({ uname: g.uname })}>${g.uname}</a></td><td>${g.by || '—'}</td>
            <td>${formatTime(g.start)}</td><td>${g.end ? formatTime(g.end) : t('grant.noEnd')}</td>
            <td><span class=${`st gs-${g.state}`}>${grantState(g.state)}</span></td>
          </tr>`)}
          ${!grants.length && html`<tr><td colspan="5" class="muted">${t('hist.noGrants')}</td></tr>`}
        </tbody>
      </table>
    </section>
    <section class="card">
      <h2>${t('hist.records')}</h2>
      <${AuditTable} rows=${records} kinds id="history-records" empty=${t('audit.none')} />
      <${Pager} page=${page} limit=${HISTORY_LIMIT} count=${count} onPage=${setPage} />
    </section>`}
  </div>`;
}

export function InstancePage({ params }) {
  const id = params?.get('id') || '';
  const tab = params?.get('tab') === 'history' ? 'history' : 'overview';
  const [node, setNode] = useState(null);
  const [gone, setGone] = useState(false);
  const [asked, setAsked] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [lastName, setLastName] = useState('');
  // Re-reading the device list after the tree saw the instance change.
  const [version, setVersion] = useState(0);
  const [run, busy, error] = useAction();

  // The device list is read again whenever the facts change.
  const show = (n) => {
    setNode(n);
    setVersion((v) => v + 1);
  };
  const read = () => run(async () => {
    const env = await call('term', 'info', 'view', { id });
    if (env.data && env.data.id === id) show(env.data);
    else setGone(true);
  });
  useEffect(() => { read(); }, [id]);
  useNodeFeed({
    failed: () => Boolean(error),
    update: (e) => e?.data?.id === id && show(e.data),
    delete: (e) => {
      if (e?.data?.id === id) setGone(true);
    },
    reread: read,
  });

  const view = node && webViewUrl(node);
  return html`<section class="page" id="instance-page" data-gone=${String(gone)}>
    <div class="page-head">
      <h1>${t('inst.title', node?.name || lastName || id)}</h1>
      <div class="buttons">
        <a class="button" href="#/devices">${t('inst.back')}</a>
        ${view && html`<a class="button" id="web-view" href=${view} target="_blank" rel="noopener">${t('inst.webView')}</a>`}
        ${node && !gone && html`<button type="button" class="danger" id="remove-open"
          onClick=${() => setAsked(true)}>${t('inst.remove')}</button>`}
      </div>
    </div>
    <div class="tabs" role="tablist" aria-label=${t('inst.facts')}>
      ${['overview', 'history'].map((m) => html`<button type="button" role="tab" id=${'tab-' + m}
        aria-selected=${String(tab === m)} class=${tab === m ? 'current' : ''}
        onClick=${() => { location.hash = `#/instance?id=${encodeURIComponent(id)}${m === 'history' ? '&tab=history' : ''}`; }}>${t('inst.tab.' + m)}</button>`)}
    </div>
    ${busy && html`<p class="muted">${t('common.loading')}</p>`}
    <${ErrorLine} error=${error} />
    ${gone && (tab === 'overview' || removing) && html`<p class="notice" id="instance-gone" role="status">${t(removing ? 'inst.removed' : 'inst.gone')}</p>`}
    ${removing && !gone && html`<p class="notice" role="status">${t('inst.removing')}</p>`}
    ${tab === 'history' && html`<${History} key=${id} id=${id} onName=${setLastName} />`}
    ${tab === 'overview' && node && html`<div class="split">
      <section class="card side-wide"><h2>${t('inst.facts')}</h2><${Facts} node=${node} /></section>
      <div class="grow"><${DeviceList} node=${node} version=${version} /></div>
    </div>`}
    ${asked && node && html`<${RemoveDialog} node=${node} onClose=${() => setAsked(false)}
      onDone=${() => { setAsked(false); setRemoving(true); }} />`}
  </section>`;
}
