// Accounts: list with filters, add, edit, enable/disable, reset a password,
// and each account's grants of instances (with end times), which can be
// changed, revoked, added and moved to other accounts, and what each account
// did (its audit records).
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, list, randToken } from '../api.js';
import { StatusBadge } from '../nodes.js';
import { AuditTable, auditHref, readAudit } from '../audit.js';
import { Dialog, ErrorLine, Field, FormEnd, Pager, formatTime, fromLocalInput, passwordProblem, toLocalInput, useAction } from '../ui.js';

const TYPES = [1, 2, 3];
const PTYPE = 'android';

function typeText(type) {
  return TYPES.includes(type) ? t(`acc.type.${type}`) : t('acc.type.none', type);
}

function AddAccount({ onClose, onDone }) {
  const [f, setF] = useState({ admin_type: 3, adminname: '', password: '', realname: '', enabled: true });
  const [run, busy, error, setError] = useAction();
  const set = (k) => (e) => setF({ ...f, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });
  const submit = (e) => {
    e.preventDefault();
    const why = passwordProblem(f.adminname.trim(), f.password);
    if (why) return setError(new Error(why));
    run(async () => {
      await call('admin', 'info', 'add', {
        admin_type: f.admin_type,
        adminname: f.adminname.trim(),
        password: f.password,
        realname: f.realname,
        // Without a status the server creates the account disabled.
        status: f.enabled ? 1 : 0,
      });
      onDone();
    });
  };
  return html`<${Dialog} title=${t('acc.add')} onClose=${onClose}>
    <form onSubmit=${submit} id="add-account">
      <${Field} label=${t('acc.name')}><input name="adminname" required value=${f.adminname} onInput=${set('adminname')} /><//>
      <${Field} label=${t('acc.password')}><input name="password" type="password" autocomplete="new-password" required value=${f.password} onInput=${set('password')} /><//>
      <${Field} label=${t('acc.remark')}><input name="realname" value=${f.realname} onInput=${set('realname')} /><//>
      <${Field} label=${t('acc.typeLabel')}>
        <select name="admin_type" value=${f.admin_type} onChange=${set('admin_type')}>
          ${TYPES.map((x) => html`<option value=${x}>${typeText(x)}</option>`)}
        </select>
      <//>
      <label class="check"><input type="checkbox" name="enabled" checked=${f.enabled} onChange=${set('enabled')} /> ${t('acc.enabled')}</label>
      <${FormEnd} error=${error} busy=${busy} onClose=${onClose} label=${t('common.add')} />
    </form>
  <//>`;
}

function EditAccount({ acc, onClose, onDone }) {
  const [realname, setRemark] = useState(acc.realname);
  const [enabled, setEnabled] = useState(acc.status === 1);
  const [run, busy, error] = useAction();
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      await call('admin', 'info', 'edit', { adminname: acc.adminname, realname, status: enabled ? 1 : 0 });
      onDone();
    });
  };
  return html`<${Dialog} title=${t('acc.editTitle', acc.adminname)} onClose=${onClose}>
    <form onSubmit=${submit} id="edit-account">
      <${Field} label=${t('acc.remark')}><input name="realname" value=${realname} onInput=${(e) => setRemark(e.target.value)} /><//>
      <label class="check"><input type="checkbox" name="enabled" checked=${enabled} onChange=${(e) => setEnabled(e.target.checked)} /> ${t('acc.enabled')}</label>
      <${FormEnd} error=${error} busy=${busy} onClose=${onClose} />
    </form>
  <//>`;
}

function ResetPassword({ acc, onClose, onDone }) {
  const [password, setPwd] = useState('');
  const [run, busy, error, setError] = useAction();
  const submit = (e) => {
    e.preventDefault();
    const why = passwordProblem(acc.adminname, password);
    if (why) return setError(new Error(why));
    run(async () => {
      await call('admin', 'info', 'edit', { adminname: acc.adminname, password });
      onDone();
    });
  };
  return html`<${Dialog} title=${t('acc.resetTitle', acc.adminname)} onClose=${onClose}>
    <form onSubmit=${submit} id="reset-password">
      <${Field} label=${t('acc.newPassword')}><input name="password" type="password" autocomplete="new-password" required value=${password} onInput=${(e) => setPwd(e.target.value)} /><//>
      <${FormEnd} error=${error} busy=${busy} onClose=${onClose} />
    </form>
  <//>`;
}

function ViewAccount({ acc, onClose }) {
  const [data, setData] = useState(null);
  const [run, , error] = useAction();
  useEffect(() => { run(async () => setData((await call('admin', 'info', 'view', { id: acc.adminname })).data)); }, []);
  const rows = data && [
    ['acc.name', data.adminname], ['acc.remark', data.realname], ['acc.typeLabel', typeText(data.type)],
    ['acc.statusLabel', data.status === 1 ? t('acc.on') : t('acc.off')], ['acc.created', data.created_at],
    ['acc.updated', data.updated_at], ['acc.loginTime', data.login_time], ['acc.loginIp', data.login_ip],
  ];
  return html`<${Dialog} title=${acc.adminname} onClose=${onClose}>
    <${ErrorLine} error=${error} />
    ${rows && html`<dl class="facts">${rows.map(([k, v]) => html`<dt>${t(k)}</dt><dd>${v}</dd>`)}</dl>`}
  <//>`;
}

const ACTIVITY_LIMIT = 20;

// The account's own records, newest first, a page at a time; the audit page
// has them with every filter.
function Activity({ acc, onClose }) {
  const [page, setPage] = useState(1);
  const [result, setResult] = useState(null);
  const [run, busy, error] = useAction();
  useEffect(() => {
    run(async () => setResult(await readAudit({ uname: acc.adminname }, page, ACTIVITY_LIMIT)));
  }, [page]);
  return html`<${Dialog} title=${t('acc.activityTitle', acc.adminname)} onClose=${onClose} wide>
    <div class="toolbar" id="activity">
      <span>${result ? t('audit.count', result.count) : busy ? t('common.loading') : ''}</span>
      <span class="grow"></span>
      <a class="button small" href=${auditHref({ uname: acc.adminname })} onClick=${onClose}>${t('acc.activityAll')}</a>
    </div>
    <${ErrorLine} error=${error} />
    ${result && html`<${AuditTable} rows=${result.rows} base=${{ uname: acc.adminname }} id="activity-records"
      empty=${t('acc.activityNone')} />
      <${Pager} page=${page} limit=${ACTIVITY_LIMIT} count=${result.count} onPage=${setPage} />`}
  <//>`;
}

// End time and total time of a grant, as the form fields expireat and ttime.
function GrantTimes({ value, onChange }) {
  return html`<div class="row-fields">
    <${Field} label=${t('grant.endTime')}>
      <input type="datetime-local" name="expireat" value=${toLocalInput(value.expireat)}
        onInput=${(e) => onChange({ ...value, expireat: fromLocalInput(e.target.value) })} />
    <//>
    <${Field} label=${t('grant.hours')}>
      <input type="number" min="0" step="1" name="ttime" value=${value.ttime ? value.ttime / 3600 : ''}
        onInput=${(e) => onChange({ ...value, ttime: Math.round(Number(e.target.value || 0) * 3600) })} />
    <//>
  </div>`;
}

// Instances chosen through the search (family "android").
function InstancePicker({ picked, setPicked }) {
  const [val, setVal] = useState('');
  const [rows, setRows] = useState([]);
  const [run, busy, error] = useAction();
  const find = (e) => {
    e?.preventDefault();
    run(async () => {
      const env = await call('term', 'search', '', { ttype: 'android', stype: 'name', val, page: 1, limit: 50, rand: randToken() });
      setRows(list(env.data));
    });
  };
  useEffect(() => { find(); }, []);
  const toggle = (id) => {
    const next = new Set(picked);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setPicked(next);
  };
  return html`<div class="picker">
    <div class="row-fields">
      <${Field} label=${t('grant.findInstance')}><input type="search" value=${val} onInput=${(e) => setVal(e.target.value)}
        onKeyDown=${(e) => e.key === 'Enter' && find(e)} /><//>
      <button type="button" onClick=${find} disabled=${busy}>${t('search.submit')}</button>
    </div>
    <${ErrorLine} error=${error} />
    <ul class="pick-list">
      ${rows.map((n) => html`<li key=${n.id}><label class="check">
        <input type="checkbox" checked=${picked.has(n.id)} onChange=${() => toggle(n.id)} />
        ${n.name} <span class="mono muted">${n.ip}</span> <${StatusBadge} code=${n.status} /></label></li>`)}
    </ul>
  </div>`;
}

function AddGrant({ acc, onClose, onDone }) {
  const [picked, setPicked] = useState(() => new Set());
  const [times, setTimes] = useState({ expireat: 0, ttime: 0 });
  const [run, busy, error] = useAction();
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      await call('admin', 'perm', 'add', { uname: acc.adminname, ptype: PTYPE, ids: [...picked], ...times });
      onDone();
    });
  };
  return html`<${Dialog} title=${t('grant.addTitle', acc.adminname)} onClose=${onClose} wide>
    <form onSubmit=${submit} id="add-grant">
      <${InstancePicker} picked=${picked} setPicked=${setPicked} />
      <${GrantTimes} value=${times} onChange=${setTimes} />
      <${FormEnd} error=${error} busy=${busy || !picked.size} onClose=${onClose} label=${t('grant.add')} />
    </form>
  <//>`;
}

function EditGrant({ acc, grant, onClose, onDone }) {
  const [times, setTimes] = useState({ expireat: grant.expireat, ttime: grant.ttime });
  const [run, busy, error] = useAction();
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      await call('admin', 'perm', 'edit', { uname: acc.adminname, ptype: PTYPE, perms: [{ id: grant.id, ...times }] });
      onDone();
    });
  };
  return html`<${Dialog} title=${t('grant.editTitle', grant.info?.name || grant.id)} onClose=${onClose}>
    <form onSubmit=${submit} id="edit-grant">
      <${GrantTimes} value=${times} onChange=${setTimes} />
      <${FormEnd} error=${error} busy=${busy} onClose=${onClose} />
    </form>
  <//>`;
}

// Gives instances to exactly the chosen accounts: whoever held them before
// loses them.
function BindGrant({ ids, onClose, onDone }) {
  const [accounts, setAccounts] = useState([]);
  const [chosen, setChosen] = useState(() => new Set());
  const [times, setTimes] = useState({ expireat: 0, ttime: 0 });
  const [run, busy, error] = useAction();
  useEffect(() => {
    run(async () => setAccounts(list((await call('admin', 'lst', '', { type: 3, page: 1, limit: 1000 }, [0])).data)));
  }, []);
  const toggle = (u) => {
    const next = new Set(chosen);
    if (next.has(u)) next.delete(u);
    else next.add(u);
    setChosen(next);
  };
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      await call('admin', 'perm', 'bind', { unames: [...chosen], ptype: PTYPE, ids, ...times });
      onDone();
    });
  };
  return html`<${Dialog} title=${t('grant.bindTitle', ids.length)} onClose=${onClose}>
    <form onSubmit=${submit} id="bind-grant">
      <p class="muted">${t('grant.bindText')}</p>
      <ul class="pick-list">${accounts.map((a) => html`<li key=${a.id}><label class="check">
        <input type="checkbox" checked=${chosen.has(a.adminname)} onChange=${() => toggle(a.adminname)} /> ${a.adminname}
        <span class="muted">${a.realname}</span></label></li>`)}</ul>
      <${GrantTimes} value=${times} onChange=${setTimes} />
      <${FormEnd} error=${error} busy=${busy || !chosen.size} onClose=${onClose} label=${t('grant.bind')} />
    </form>
  <//>`;
}

function Grants({ acc, onClose }) {
  const [grants, setGrants] = useState([]);
  const [picked, setPicked] = useState(() => new Set());
  const [sub, setSub] = useState(null);
  const [run, busy, error] = useAction();
  const reload = () => run(async () => {
    setGrants(list((await call('admin', 'perm', 'lst', { uname: acc.adminname, ptype: PTYPE })).data));
    setPicked(new Set());
  });
  useEffect(() => { reload(); }, []);
  const done = () => { setSub(null); reload(); };
  const revoke = (ids) => run(async () => {
    await call('admin', 'perm', 'del', { uname: acc.adminname, ids });
    await reload();
  });
  const toggle = (id) => {
    const next = new Set(picked);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setPicked(next);
  };
  const now = Date.now() / 1000;
  return html`<${Dialog} title=${t('grant.title', acc.adminname)} onClose=${onClose} wide>
    <div class="toolbar">
      <button type="button" class="primary" onClick=${() => setSub({ kind: 'add' })}>${t('grant.add')}</button>
      <button type="button" disabled=${!picked.size} onClick=${() => setSub({ kind: 'bind' })}>${t('grant.bind')}</button>
      <button type="button" class="danger" disabled=${!picked.size || busy} onClick=${() => revoke([...picked])}>${t('grant.revoke')}</button>
    </div>
    <${ErrorLine} error=${error} />
    <table class="grid" id="grants">
      <thead><tr><th></th><th>${t('grant.instance')}</th><th>${t('field.ip')}</th><th>${t('search.status')}</th>
        <th>${t('grant.ends')}</th><th>${t('grant.hours')}</th><th>${t('grant.created')}</th><th></th></tr></thead>
      <tbody>
        ${grants.map((g) => html`<tr key=${g.id} data-id=${g.id} class=${g.expireat && g.expireat < now ? 'expired' : ''}>
          <td><input type="checkbox" aria-label=${g.info?.name || g.id} checked=${picked.has(g.id)} onChange=${() => toggle(g.id)} /></td>
          <td>${g.info?.name || g.id}</td><td class="mono">${g.info?.ip || ''}</td>
          <td>${g.info ? html`<${StatusBadge} code=${g.info.status} />` : t('grant.gone')}</td>
          <td>${g.expireat ? formatTime(g.expireat) : t('grant.noEnd')}</td>
          <td>${g.ttime ? (g.ttime / 3600).toFixed(1) : ''}</td><td>${formatTime(g.ctime)}</td>
          <td class="actions"><button type="button" class="small" onClick=${() => setSub({ kind: 'edit', g })}>${t('grant.change')}</button>
            <button type="button" class="small danger" onClick=${() => revoke([g.id])}>${t('grant.revoke')}</button></td>
        </tr>`)}
        ${!busy && !grants.length && html`<tr><td colspan="8" class="muted">${t('grant.none')}</td></tr>`}
      </tbody>
    </table>
    ${sub?.kind === 'add' && html`<${AddGrant} acc=${acc} onClose=${() => setSub(null)} onDone=${done} />`}
    ${sub?.kind === 'edit' && html`<${EditGrant} acc=${acc} grant=${sub.g} onClose=${() => setSub(null)} onDone=${done} />`}
    ${sub?.kind === 'bind' && html`<${BindGrant} ids=${[...picked]} onClose=${() => setSub(null)} onDone=${done} />`}
  <//>`;
}

export function AccountsPage() {
  const [q, setQ] = useState({ adminname: '', type: '', status: '', limit: 20 });
  const [page, setPage] = useState(1);
  const [result, setResult] = useState({ count: 0, rows: [] });
  const [dialog, setDialog] = useState(null);
  const [run, busy, error] = useAction();

  const load = (p = page) => run(async () => {
    const env = await call('admin', 'lst', '', { ...q, page: p }, [0]);
    setResult({ count: env.count || 0, rows: list(env.data) });
  });
  useEffect(() => { load(1); }, []);
  const close = () => setDialog(null);
  const done = () => { setDialog(null); load(); };
  const set = (k) => (e) => setQ({ ...q, [k]: k === 'limit' ? Number(e.target.value) : e.target.value });
  const toggleStatus = (a) => run(async () => {
    await call('admin', 'info', 'edit', { adminname: a.adminname, status: a.status === 1 ? 0 : 1 });
    await load();
  });

  return html`<section class="page">
    <div class="page-head">
      <h1>${t('nav.accounts')}</h1>
      <button type="button" class="primary" id="add-account-open" onClick=${() => setDialog({ kind: 'add' })}>${t('acc.add')}</button>
    </div>
    <form class="filters card" onSubmit=${(e) => { e.preventDefault(); setPage(1); load(1); }} id="account-filter">
      <${Field} label=${t('acc.nameExact')}><input name="adminname" value=${q.adminname} onInput=${set('adminname')} /><//>
      <${Field} label=${t('acc.typeLabel')}>
        <select name="type" value=${q.type} onChange=${set('type')}>
          <option value="">${t('common.all')}</option>
          ${TYPES.map((x) => html`<option value=${x}>${typeText(x)}</option>`)}
        </select>
      <//>
      <${Field} label=${t('acc.statusLabel')}>
        <select name="status" value=${q.status} onChange=${set('status')}>
          <option value="">${t('common.all')}</option>
          <option value="1">${t('acc.on')}</option>
          <option value="0">${t('acc.off')}</option>
        </select>
      <//>
      <button type="submit" class="primary" disabled=${busy}>${t('search.submit')}</button>
    </form>
    <${ErrorLine} error=${error} />
    <table class="grid" id="accounts">
      <thead><tr><th>${t('acc.name')}</th><th>${t('acc.remark')}</th><th>${t('acc.typeLabel')}</th>
        <th>${t('acc.statusLabel')}</th><th>${t('acc.created')}</th><th></th></tr></thead>
      <tbody>
        ${result.rows.map((a) => html`<tr key=${a.id} data-id=${a.id}>
          <td>${a.adminname}</td><td>${a.realname}</td><td>${typeText(a.type)}</td>
          <td><span class=${a.status === 1 ? 'st st-3' : 'st st-6'}>${a.status === 1 ? t('acc.on') : t('acc.off')}</span></td>
          <td>${a.created_at}</td>
          <td class="actions">
            <button type="button" class="small" onClick=${() => setDialog({ kind: 'view', a })}>${t('acc.view')}</button>
            <button type="button" class="small" onClick=${() => setDialog({ kind: 'edit', a })}>${t('acc.edit')}</button>
            <button type="button" class="small" onClick=${() => toggleStatus(a)}>${a.status === 1 ? t('acc.disable') : t('acc.enable')}</button>
            <button type="button" class="small" onClick=${() => setDialog({ kind: 'pwd', a })}>${t('acc.reset')}</button>
            ${a.type === 3 && html`<button type="button" class="small" onClick=${() => setDialog({ kind: 'grants', a })}>${t('acc.grants')}</button>`}
            <button type="button" class="small" onClick=${() => setDialog({ kind: 'activity', a })}>${t('acc.activity')}</button>
          </td>
        </tr>`)}
      </tbody>
    </table>
    <${Pager} page=${page} limit=${q.limit} count=${result.count} onPage=${(p) => { setPage(p); load(p); }} />
    ${dialog?.kind === 'add' && html`<${AddAccount} onClose=${close} onDone=${done} />`}
    ${dialog?.kind === 'edit' && html`<${EditAccount} acc=${dialog.a} onClose=${close} onDone=${done} />`}
    ${dialog?.kind === 'pwd' && html`<${ResetPassword} acc=${dialog.a} onClose=${close} onDone=${done} />`}
    ${dialog?.kind === 'view' && html`<${ViewAccount} acc=${dialog.a} onClose=${close} />`}
    ${dialog?.kind === 'grants' && html`<${Grants} acc=${dialog.a} onClose=${close} />`}
    ${dialog?.kind === 'activity' && html`<${Activity} acc=${dialog.a} onClose=${close} />`}
  </section>`;
}
