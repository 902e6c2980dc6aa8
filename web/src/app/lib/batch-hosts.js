// Choosing cores, single boards or their instances for a batch or for group
// control. The hosts (cores and single boards) come from the device tree,
// read level by level and kept current by the node events; a host's
// instances are read when it is opened or chosen as a whole.
import { useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { TreeModel } from '../tree.js';
import { KIND, StatusBadge, kindOf } from '../nodes.js';
import { ErrorLine } from '../ui.js';

// Hosts rendered at once; a filter or "show more" reaches the rest.
const SHOWN = 200;

// Levels that lead to hosts: the categories and the cluster boards.
function leadsToHosts(n) {
  const k = kindOf(n.type);
  return k === KIND.TAG || k === KIND.CLUSTER;
}

export function isHost(n) {
  const k = kindOf(n.type);
  return k === KIND.SINGLE || k === KIND.CLUSTER_CORE;
}

// Reads every level between the root and the hosts that is not loaded yet,
// a few at a time; levels that appear later (a new board) are read when the
// model changes. Each level is asked for once while its answer is awaited.
function walker(model) {
  const pending = new Set();
  const walk = () => {
    const todo = [];
    const visit = (pid) => {
      for (const n of model.children(pid) || []) {
        if (!leadsToHosts(n)) continue;
        if (model.loaded(n.id)) visit(n.id);
        else if (!pending.has(n.id)) todo.push(n.id);
      }
    };
    visit('');
    for (const id of todo) pending.add(id);
    const next = async () => {
      while (todo.length) {
        const id = todo.shift();
        await model.load(id).catch(() => {});
        pending.delete(id);
      }
    };
    for (let i = 0; i < Math.min(4, todo.length); i++) next();
  };
  return walk;
}

// The tree model and the hosts found in it: [{node, board}], board being the
// cluster board of a core (null for a single board).
export function useFleet() {
  const model = useMemo(() => new TreeModel(), []);
  const [version, force] = useReducer((x) => x + 1, 0);
  const [error, setError] = useState(null);
  useEffect(() => {
    const walk = walker(model);
    const off = model.subscribe(() => {
      walk();
      force();
    });
    model.load('').catch(setError);
    return () => {
      off();
      model.close();
    };
  }, []);
  const hosts = useMemo(() => {
    const out = [];
    const visit = (pid, board) => {
      for (const n of model.children(pid) || []) {
        if (isHost(n)) out.push({ node: n, board });
        else if (leadsToHosts(n)) visit(n.id, kindOf(n.type) === KIND.CLUSTER ? n : board);
      }
    };
    visit('', null);
    const key = (h) => `${h.board?.name ?? ''}\u0000${h.node.name}`;
    return out.sort((a, b) => key(a).localeCompare(key(b)) || (a.node.index ?? 0) - (b.node.index ?? 0));
  }, [version]);
  return { model, hosts, error };
}

export function instancesOf(model, hostId) {
  return (model.children(hostId) || [])
    .filter((n) => kindOf(n.type) === KIND.ANDROID)
    .sort((a, b) => (a.index ?? 0) - (b.index ?? 0) || String(a.name).localeCompare(b.name));
}

export function hostLabel(h) {
  return h.board ? `${h.board.name} / ${h.node.name}` : h.node.name;
}

function matches(h, text) {
  if (!text) return true;
  const q = text.toLowerCase();
  return [h.node.name, h.node.ip, h.board?.name].some((x) => String(x || '').toLowerCase().includes(q));
}

// A checkbox that can show "some of them".
function Tick({ checked, mixed, label, onChange, id }) {
  const ref = useRef(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = !!mixed;
  }, [mixed]);
  return html`<input type="checkbox" ref=${ref} id=${id} checked=${checked} aria-label=${label}
    aria-checked=${mixed ? 'mixed' : String(!!checked)} onChange=${(e) => onChange(e.target.checked)} />`;
}

export function InstanceName({ node }) {
  return html`<a href=${'#/instance?id=' + encodeURIComponent(node.id)}>${node.name || node.id}</a>`;
}

// `mode` "hosts": `picked` holds host ids; "instances": instance ids.
export function HostPicker({ model, hosts, picked, onPick, mode, error }) {
  const [filter, setFilter] = useState('');
  const [limit, setLimit] = useState(SHOWN);
  const [open, setOpen] = useState(() => new Set());
  const withInstances = mode === 'instances';
  const shown = hosts.filter((h) => matches(h, filter.trim()));

  const set = (ids, on) => {
    const next = new Set(picked);
    for (const id of ids) on ? next.add(id) : next.delete(id);
    onPick(next);
  };
  const ensureLoaded = async (id) => {
    if (!model.loaded(id)) await model.load(id);
  };
  const toggleOpen = (id) => {
    const next = new Set(open);
    if (next.has(id)) next.delete(id);
    else {
      next.add(id);
      ensureLoaded(id).catch(() => {});
    }
    setOpen(next);
  };
  const pickHost = async (h, on) => {
    if (!withInstances) return set([h.node.id], on);
    await ensureLoaded(h.node.id).catch(() => {});
    set(instancesOf(model, h.node.id).map((n) => n.id), on);
  };
  const pickShown = async (on) => {
    if (!withInstances) return set(shown.map((h) => h.node.id), on);
    await Promise.all(shown.map((h) => ensureLoaded(h.node.id).catch(() => {})));
    set(shown.flatMap((h) => instancesOf(model, h.node.id).map((n) => n.id)), on);
  };

  return html`<div class="picker">
    <div class="toolbar">
      <label class="check"><span>${t('batch.filter')}</span>
        <input type="search" id="host-filter" value=${filter} onInput=${(e) => setFilter(e.target.value)} /></label>
      <button type="button" id="pick-shown" onClick=${() => pickShown(true)}>${t('batch.pickShown')}</button>
      <button type="button" id="pick-none" onClick=${() => onPick(new Set())}>${t('batch.pickNone')}</button>
      <span class="muted" id="picked-count" data-count=${picked.size}>
        ${withInstances ? t('batch.pickedInstances', picked.size) : t('batch.pickedHosts', picked.size)}</span>
    </div>
    <${ErrorLine} error=${error} />
    ${!hosts.length && html`<p class="muted">${t('batch.noHosts')}</p>`}
    ${hosts.length > 0 && html`<table class="grid hosts" id="hosts">
      <thead><tr><th></th><th>${t('batch.host')}</th><th>${t('field.ip')}</th><th>${t('search.status')}</th>
        <th>${t('batch.instances')}</th></tr></thead>
      <tbody>
        ${shown.slice(0, limit).map((h) => {
          const id = h.node.id;
          const kids = model.loaded(id) ? instancesOf(model, id) : null;
          const n = kids ? kids.filter((k) => picked.has(k.id)).length : 0;
          const checked = withInstances ? !!kids && kids.length > 0 && n === kids.length : picked.has(id);
          const isOpen = open.has(id);
          return html`<tr key=${id} data-id=${id} data-ip=${h.node.ip} class="host-row">
              <td><${Tick} checked=${checked} mixed=${withInstances && n > 0 && !checked}
                label=${t('batch.pickHost', hostLabel(h))} onChange=${(on) => pickHost(h, on)} /></td>
              <td>${hostLabel(h)}</td>
              <td class="mono">${h.node.ip}</td>
              <td><${StatusBadge} code=${h.node.status} /></td>
              <td>
                <button type="button" class="small ghost twisty-text" aria-expanded=${String(isOpen)}
                  aria-label=${`${t(isOpen ? 'tree.close' : 'tree.open')} ${hostLabel(h)}: ${kids ? kids.length : '…'}`}
                  onClick=${() => toggleOpen(id)}>${isOpen ? '▾' : '▸'} ${kids ? kids.length : '…'}</button>
              </td>
            </tr>
            ${isOpen && html`<tr class="host-kids" key=${id + '/kids'}><td></td><td colspan="4">
              ${!kids && html`<span class="muted">${t('common.loading')}</span>`}
              ${kids && !kids.length && html`<span class="muted">${t('batch.noInstances')}</span>`}
              ${kids && kids.length > 0 && html`<ul class="inst-list">
                ${kids.map((k) => html`<li key=${k.id} data-id=${k.id} data-ip=${k.ip}>
                  ${withInstances && html`<${Tick} checked=${picked.has(k.id)} label=${t('batch.pickInstance', k.name)}
                    onChange=${(on) => set([k.id], on)} />`}
                  <${InstanceName} node=${k} /> <span class="mono muted">${k.ip}</span> <${StatusBadge} code=${k.status} />
                </li>`)}
              </ul>`}
            </td></tr>`}`;
        })}
      </tbody>
    </table>`}
    ${shown.length > limit && html`<button type="button" onClick=${() => setLimit(limit + SHOWN)}>
      ${t('batch.more', shown.length - limit)}</button>`}
  </div>`;
}

// Images announced by the version service, with a field for any other reference.
export function ImageChoice({ images, value, onChange }) {
  const known = images.some((i) => i.image === value);
  const [chosenOther, setOther] = useState(!known && !!value);
  const other = chosenOther || !images.length;
  return html`<div class="row-fields">
    <label class="field"><span>${t('batch.image')}</span>
      <select id="image" value=${other ? '' : value}
        onChange=${(e) => {
          const v = e.target.value;
          setOther(v === '');
          onChange(v);
        }}>
        ${images.map((i) => html`<option value=${i.image}>${i.name} (${i.os_ver || '-'}${
          Array.isArray(i.ttype) && i.ttype.length ? '; ' + i.ttype.join(', ') : ''})</option>`)}
        <option value="">${t('batch.otherImage')}</option>
      </select></label>
    ${other && html`<label class="field grow"><span>${t('batch.imageRef')}</span>
      <input id="image-ref" required value=${value} onInput=${(e) => onChange(e.target.value.trim())} /></label>`}
  </div>`;
}
