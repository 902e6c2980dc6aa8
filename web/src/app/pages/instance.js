// One instance's own page: what the tree knows of it (live through the node
// feed, and read again when the stream comes back), what its core's SDK lists
// for it and its neighbours (read through the device routes), a link to its
// web view, and its removal.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, list, readDeviceList, removeInstanceRoute } from '../api.js';
import { useNodeFeed } from '../node-feed.js';
import { StatusBadge } from '../nodes.js';
import { Dialog, ErrorLine, useAction } from '../ui.js';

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

export function InstancePage({ params }) {
  const id = params?.get('id') || '';
  const [node, setNode] = useState(null);
  const [gone, setGone] = useState(false);
  const [asked, setAsked] = useState(false);
  const [removing, setRemoving] = useState(false);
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
      <h1>${t('inst.title', node?.name || id)}</h1>
      <div class="buttons">
        <a class="button" href="#/devices">${t('inst.back')}</a>
        ${view && html`<a class="button" id="web-view" href=${view} target="_blank" rel="noopener">${t('inst.webView')}</a>`}
        ${node && !gone && html`<button type="button" class="danger" id="remove-open"
          onClick=${() => setAsked(true)}>${t('inst.remove')}</button>`}
      </div>
    </div>
    ${busy && html`<p class="muted">${t('common.loading')}</p>`}
    <${ErrorLine} error=${error} />
    ${gone && html`<p class="notice" id="instance-gone" role="status">${t(removing ? 'inst.removed' : 'inst.gone')}</p>`}
    ${removing && !gone && html`<p class="notice" role="status">${t('inst.removing')}</p>`}
    ${node && html`<div class="split">
      <section class="card side-wide"><h2>${t('inst.facts')}</h2><${Facts} node=${node} /></section>
      <div class="grow"><${DeviceList} node=${node} version=${version} /></div>
    </div>`}
    ${asked && node && html`<${RemoveDialog} node=${node} onClose=${() => setAsked(false)}
      onDone=${() => { setAsked(false); setRemoving(true); }} />`}
  </section>`;
}
