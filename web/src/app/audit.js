// The audit trail as the console shows it: one table of records for the
// audit page, an instance's history and an account's activity, each record
// in words (who, from where, what, to what, with what outcome) and its raw
// fields a click away. Unknown events and members still show, as sent.
import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { html } from './html.js';
import { t } from './i18n.js';
import { call, list, serverText } from './api.js';
import { onEvent } from './events.js';
import { KIND, kindOf } from './nodes.js';
import { formatTime } from './ui.js';

// The filters of a record list, as the address and the server name them.
export const AUDIT_FILTERS = ['from', 'to', 'uname', 'node', 'action', 'outcome'];

const EVENTS = ['change', 'login', 'logout', 'password', 'denied', 'token_refused', 'device', 'system', 'session', 'upload', 'update'];

// Calls the console has words for, by "c.a.act"; any other shows as it is.
const ACTIONS = [
  'admin.info.add', 'admin.info.edit', 'admin.info.editpwd',
  'admin.perm.bind', 'admin.perm.add', 'admin.perm.edit', 'admin.perm.del',
  'console.tag.add', 'console.tag.edit', 'console.tag.del',
  'console.term.addto', 'console.term.delfrom', 'console.term.editname', 'console.term.editremark',
  'device.android.create', 'device.android.update',
  'mctrl.do.begin', 'mctrl.do.end',
  'system.version.update', 'system.customer_data.add', 'system.customer_data.edit', 'system.customer_data.del',
  'term.tag.add', 'term.tag.edit', 'term.tag.del', 'term.tag.addto', 'term.tag.delfrom',
  'term.info.add', 'term.info.edit', 'term.info.del',
];
const SYSTEM_ACTS = ['grant_expired', 'grant_cleared', 'instance_found', 'instance_gone', 'unreachable', 'reachable'];
const HISTORY_KINDS = ['grant', 'drive', 'change', 'system'];

// Members every record has; anything else is an extra fact of its event.
const COMMON = new Set(['time', 'uname', 'utype', 'addr', 'event', 'c', 'a', 'act', 'nodes', 'accounts', 'args', 'code', 'msg', 'kind']);

// Suggestions for the action filter: events, then acts and call prefixes.
export const ACTION_HINTS = [...EVENTS.filter((e) => e !== 'change'), 'add', 'edit', 'del', 'remove', 'call',
  'admin.info', 'admin.perm', 'term.info', 'term.tag', 'device.android', 'mctrl.do', ...SYSTEM_ACTS];

export function isOk(code) {
  return code === 0 || code === 200;
}

function callKey(r) {
  return [r.c, r.a, r.act].filter((x) => x).join('.');
}

export function eventText(ev) {
  return EVENTS.includes(ev) ? t(`audit.ev.${ev}`) : String(ev || '—');
}

export function kindText(kind) {
  return HISTORY_KINDS.includes(kind) ? t(`audit.kind.${kind}`) : String(kind || '');
}

function sizeText(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return String(n ?? '');
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KiB`;
  return `${(v / 1024 / 1024).toFixed(1)} MiB`;
}

// The record in words, with the call's own name beside it when there is one.
export function describe(r) {
  const key = callKey(r);
  const named = ACTIONS.includes(key) ? t(`audit.do.${key}`) : key;
  switch (r.event) {
    case 'update':
      if (r.act === 'program' || r.act === 'resources') {
        return { text: t(`audit.update.${r.act}`, r.from || '?', r.to || '?'), raw: key };
      }
      return { text: named || eventText(r.event), raw: named === key ? '' : key };
    case 'change':
    case 'denied':
    case 'password':
      return { text: named || eventText(r.event), raw: named === key ? '' : key };
    case 'login':
    case 'logout':
      // The event's badge says it all.
      return { text: '', raw: '' };
    case 'token_refused':
      return { text: t('audit.refused', r.count ?? '?', r.routes || '—'), raw: '' };
    case 'device': {
      const what = r.act === 'remove' ? t('audit.deviceRemove') : t('audit.deviceCall');
      return { text: `${what}: ${[r.method, r.path].filter(Boolean).join(' ')}`, raw: [r.c, r.act].filter(Boolean).join('.') };
    }
    case 'system':
      return { text: SYSTEM_ACTS.includes(r.act) ? t(`audit.sys.${r.act}`) : (r.act || eventText('system')), raw: r.act || '' };
    case 'session': {
      const what = r.act === 'begin' || r.act === 'end' ? t(`audit.session.${r.act}`) : (r.act || '');
      const facts = [];
      if (r.instances !== undefined) facts.push(t('audit.instances', r.instances));
      if (r.messages !== undefined) facts.push(t('audit.messages', r.messages));
      if (r.bytes !== undefined) facts.push(sizeText(r.bytes));
      if (r.seconds !== undefined) facts.push(t('audit.seconds', r.seconds));
      return { text: facts.length ? `${what} (${facts.join(', ')})` : what, raw: key };
    }
    case 'upload': {
      // The share's name of the file: the upload's own, or where a copy went.
      const args = r.args && typeof r.args === 'object' ? r.args : {};
      const name = r.name ?? args.name ?? args.path ?? '';
      return { text: r.size !== undefined ? t('audit.uploaded', name, sizeText(r.size)) : String(name), raw: key };
    }
    default:
      return { text: key || String(r.event || '—'), raw: '' };
  }
}

function typeText(utype) {
  return [1, 2, 3].includes(utype) ? t(`acc.type.${utype}`) : '';
}

// Names of nodes by id, read once per console and shared by every table;
// a node that cannot be read (gone, or out of this account's reach) keeps
// its id. Bounded per table: a page of a thousand records must not become
// a thousand calls.
const names = new Map(); // id -> {name, type} | null (unreadable)
const pending = new Map(); // id -> Promise
const MAX_LOOKUPS = 60;
// A renamed node is called by its new name from the next render on.
onEvent('update', (e) => {
  const n = e?.data;
  if (n?.id && names.get(n.id)) names.set(n.id, { name: n.name, type: n.type });
});
// A node gone keeps its name here, but leads nowhere.
onEvent('delete', (e) => {
  const n = e?.data;
  if (n?.id && names.get(n.id)) names.set(n.id, { ...names.get(n.id), gone: true });
});

function lookup(id) {
  if (!pending.has(id)) {
    pending.set(id, call('term', 'info', 'view', { id })
      .then((env) => {
        const n = env.data && env.data.id === id ? { name: env.data.name, type: env.data.type } : null;
        names.set(id, n);
      }, () => names.set(id, null))
      .finally(() => pending.delete(id)));
  }
  return pending.get(id);
}

export function useNodeNames(records) {
  const [, bump] = useState(0);
  useEffect(() => {
    let live = true;
    const ids = [...new Set(records.flatMap((r) => (Array.isArray(r.nodes) ? r.nodes : [])))]
      .filter((id) => id && !names.has(id)).slice(0, MAX_LOOKUPS);
    (async () => {
      // A few at a time, so that a long page does not hold up other calls.
      for (let i = 0; i < ids.length && live; i += 6) {
        await Promise.all(ids.slice(i, i + 6).map(lookup));
        if (live) bump((x) => x + 1);
      }
    })();
    return () => { live = false; };
  }, [records]);
  return names;
}

// Where a target leads: the audit page filtered by it.
export function auditHref(filters) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(filters)) if (v !== '' && v !== undefined && v !== null) q.set(k, String(v));
  const s = q.toString();
  return '#/audit' + (s ? '?' + s : '');
}

function NodeChip({ id, known, base }) {
  const n = known.get(id);
  return html`<a class="chip node-chip" href=${auditHref({ ...base, node: id, page: '' })} title=${id} data-node=${id}>
    ${n ? n.name : html`<span class="mono">${id.length > 14 ? id.slice(0, 12) + '…' : id}</span>`}</a>
    ${n && !n.gone && kindOf(n.type) === KIND.ANDROID && html`<a class="chip-go" href=${'#/instance?id=' + encodeURIComponent(id)}
      aria-label=${t('audit.openInstance', n.name)} title=${t('audit.openInstance', n.name)}>↗</a>`}`;
}

function Value({ v }) {
  const text = typeof v === 'string' ? v : JSON.stringify(v);
  return html`<span class="audit-value">${text === '' ? '""' : text}</span>`;
}

function Details({ r }) {
  const args = r.args && typeof r.args === 'object' ? Object.entries(r.args) : [];
  const extra = Object.entries(r).filter(([k]) => !COMMON.has(k));
  return html`<div class="audit-details">
    ${args.length > 0 && html`<div><h3>${t('audit.args')}</h3>
      <dl class="facts">${args.map(([k, v]) => html`<dt class="mono">${k}</dt><dd><${Value} v=${v} /></dd>`)}</dl></div>`}
    ${extra.length > 0 && html`<div><h3>${t('audit.notes')}</h3>
      <dl class="facts">${extra.map(([k, v]) => html`<dt class="mono">${k}</dt>
        <dd>${typeof v === 'number' && /minute|_at$/.test(k) ? formatTime(v) : html`<${Value} v=${v} />`}</dd>`)}</dl></div>`}
    <div><h3>${t('audit.call')}</h3><p class="mono">${[r.event, r.c, r.a, r.act].map((x) => x || '·').join(' / ')}</p></div>
  </div>`;
}

function hasDetails(r) {
  return (r.args && typeof r.args === 'object' && Object.keys(r.args).length > 0)
    || Object.keys(r).some((k) => !COMMON.has(k));
}

// The records, newest first as the server sends them. `base`: the filters
// the chips keep when they lead to the audit page; `kinds`: show each
// record's kind (an instance's history).
export function AuditTable({ rows, base = {}, kinds = false, id = 'audit-records', empty }) {
  const [open, setOpen] = useState(() => new Set());
  useEffect(() => setOpen(new Set()), [rows]);
  const known = useNodeNames(rows);
  const toggle = (i) => {
    const next = new Set(open);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    setOpen(next);
  };
  const cols = kinds ? 7 : 6;
  return html`<div class="table-wrap"><table class="grid audit" id=${id}>
    <thead><tr><th>${t('audit.time')}</th>${kinds && html`<th>${t('audit.kind')}</th>`}<th>${t('audit.who')}</th>
      <th>${t('audit.what')}</th><th>${t('audit.targets')}</th><th>${t('audit.outcome')}</th><th></th></tr></thead>
    <tbody>
      ${rows.map((r, i) => {
        const d = describe(r);
        // A logout answers 800000 whatever happens: nothing failed.
        const ok = isOk(r.code) || r.event === 'logout';
        const nodes = Array.isArray(r.nodes) ? r.nodes : [];
        const accounts = Array.isArray(r.accounts) ? r.accounts : [];
        const more = hasDetails(r);
        return html`<${Fragment} key=${i}>
        <tr class=${ok ? 'rec' : 'rec fail'} data-event=${r.event} data-code=${r.code}>
          <td class="nowrap">${formatTime(r.time)}</td>
          ${kinds && html`<td><span class=${'kind kind-' + r.kind}>${kindText(r.kind)}</span></td>`}
          <td>${r.uname
            ? html`<a href=${auditHref({ ...base, uname: r.uname, page: '' })} class="who-name">${r.uname}</a>`
            : html`<span class="muted">${t(r.addr ? 'audit.noAccount' : 'audit.server')}</span>`}
            ${r.utype ? html` <span class="muted small">${typeText(r.utype)}</span>` : ''}
            ${r.addr && html`<div class="mono muted small">${r.addr}</div>`}</td>
          <td><span class="ev">${eventText(r.event)}</span> <span class="what">${d.text}</span>
            ${d.raw && html` <span class="mono muted small">${d.raw}</span>`}</td>
          <td class="targets">${nodes.map((n) => html`<${NodeChip} id=${n} known=${known} base=${base} /> `)}
            ${accounts.map((a) => html`<a class="chip acc-chip" href=${auditHref({ ...base, uname: a, page: '' })}>@${a}</a> `)}</td>
          <td class="outcome"><span class=${ok ? 'st st-3' : 'st st-7'}>${r.code}</span> ${serverText(r.code, r.msg)}</td>
          <td>${more && html`<button type="button" class="small ghost" aria-expanded=${open.has(i) ? 'true' : 'false'}
            onClick=${() => toggle(i)}>${open.has(i) ? t('audit.less') : t('audit.more')}</button>`}</td>
        </tr>
        ${open.has(i) && html`<tr class="rec-details"><td colspan=${cols}><${Details} r=${r} /></td></tr>`}
      <//>`;
      })}
      ${!rows.length && empty && html`<tr><td colspan=${cols} class="muted" id=${id + '-empty'}>${empty}</td></tr>`}
    </tbody>
  </table></div>`;
}

// One page of records for `filters` (empty ones left out).
export async function readAudit(filters, page, limit) {
  const fields = { page, limit };
  for (const k of AUDIT_FILTERS) if (filters[k] !== undefined && filters[k] !== '') fields[k] = filters[k];
  const env = await call('admin', 'audit', 'lst', fields);
  return { count: env.count || 0, rows: list(env.data) };
}
