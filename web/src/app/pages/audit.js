// The audit trail: who did what, to which device, when, from where, and
// what came of it. Every filter and the page live in the address, so that a
// view survives a reload and can be handed to someone else; the form only
// edits the address. What the server refuses is shown beside the filters.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, fetchAuditCsv, list } from '../api.js';
import { ACTION_HINTS, AUDIT_FILTERS, AuditTable, auditHref, readAudit, useNodeNames } from '../audit.js';
import { ACC_TYPE_ADMIN, state } from '../store.js';
import { ErrorLine, Field, Pager, fromLocalInput, toLocalInput, useAction } from '../ui.js';

const LIMITS = ['20', '50', '100', '500', '1000'];
const DEFAULT_LIMIT = '20';
// The most records one export holds (the newest of them).
const CSV_MAX = 100000;
const UNIX = /^\d+$/;

// Unix seconds in the address <-> the local minute a date-time field shows.
function secondsToInput(raw) {
  return UNIX.test(raw) ? toLocalInput(Number(raw)) : '';
}

function fromAddress(params) {
  const f = {};
  for (const k of [...AUDIT_FILTERS, 'page', 'limit']) f[k] = params.get(k) || '';
  return f;
}

function draftOf(f) {
  return { ...f, from: secondsToInput(f.from), to: secondsToInput(f.to), limit: f.limit || DEFAULT_LIMIT };
}

// The member a refused filter names ("from: expected ..."), if it is one.
function refusedMember(error) {
  if (error?.code !== 601) return '';
  const m = /^([a-z]+):/.exec(error.message || '');
  return m && [...AUDIT_FILTERS, 'page', 'limit'].includes(m[1]) ? m[1] : '';
}

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function today() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function AuditPage({ params }) {
  const key = params.toString();
  const shown = useMemo(() => fromAddress(params), [key]);
  const [draft, setDraft] = useState(() => draftOf(shown));
  const [result, setResult] = useState(null);
  const [accounts, setAccounts] = useState([]);
  const [again, setAgain] = useState(0);
  // The address whose answer is on screen (or refused): what a reader, and a
  // test, waits for after changing the address.
  const [settled, setSettled] = useState(null);
  const [run, busy, error] = useAction();
  const [exportRun, exporting, exportError, setExportError] = useAction();
  const latest = useRef(0);
  const admin = state.session?.type === ACC_TYPE_ADMIN;

  useEffect(() => {
    setDraft(draftOf(shown));
    // An export's refusal was of the filters that were.
    setExportError(null);
  }, [key]);
  useEffect(() => {
    // Only the newest read is shown: an older one may answer last.
    const mine = ++latest.current;
    run(async () => {
      try {
        const r = await readAudit(shown, shown.page || 1, shown.limit || DEFAULT_LIMIT);
        if (mine === latest.current) setResult(r);
      } catch (e) {
        // Rows of other filters under a refused one would mislead.
        if (mine === latest.current) setResult(null);
        throw e;
      } finally {
        if (mine === latest.current) setSettled(key);
      }
    });
  }, [key, again]);
  useEffect(() => {
    if (!admin) return;
    call('admin', 'lst', '', { page: 1, limit: 1000 }, [0])
      .then((env) => setAccounts(list(env.data).map((a) => a.adminname)), () => {});
  }, []);

  const nodeProbe = useMemo(() => [{ nodes: shown.node ? [shown.node] : [] }], [shown.node]);
  const known = useNodeNames(nodeProbe);
  const nodeName = shown.node && known.get(shown.node)?.name;

  const set = (k) => (e) => setDraft({ ...draft, [k]: e.target.value });
  // A time the field still shows as the address had it keeps its seconds
  // (and a shared address its exact range); an edited one is the minute.
  const timeOf = (k, extra) => {
    if (!draft[k]) return '';
    if (draft[k] === secondsToInput(shown[k])) return shown[k];
    const s = fromLocalInput(draft[k]);
    return s ? String(s + extra) : '';
  };
  const submit = (e) => {
    e.preventDefault();
    const next = auditHref({
      uname: draft.uname.trim(), node: draft.node.trim(), action: draft.action.trim(), outcome: draft.outcome,
      // The end is inclusive to its last second.
      from: timeOf('from', 0), to: timeOf('to', 59),
      limit: draft.limit === DEFAULT_LIMIT ? '' : draft.limit,
    });
    if (location.hash === next) setAgain((x) => x + 1);
    else location.hash = next;
  };
  const clear = () => {
    location.hash = auditHref({ limit: shown.limit });
  };
  const goto = (p) => {
    location.hash = auditHref({ ...shown, page: p > 1 ? p : '' });
  };
  const exportCsv = () => exportRun(async () => {
    const filters = {};
    for (const k of AUDIT_FILTERS) filters[k] = shown[k];
    download(await fetchAuditCsv(filters), `audit-${today()}.csv`);
  });

  const bad = refusedMember(error) || refusedMember(exportError);
  const invalid = (k) => (bad === k ? 'true' : undefined);
  const page = Math.max(1, Number(shown.page) || 1);
  const limit = Math.max(1, Number(shown.limit) || Number(DEFAULT_LIMIT));
  const base = { ...shown, page: '' };
  const outcomes = ['', 'ok', 'fail'];
  if (shown.outcome && !outcomes.includes(shown.outcome)) outcomes.push(shown.outcome);
  // A value from the address that no option has gets one, so that the
  // field shows what is asked (a refused one included).
  const limits = LIMITS.includes(draft.limit) ? LIMITS : [...LIMITS, draft.limit];
  const past = result && !result.rows.length && result.count > 0;

  return html`<section class="page" id="audit-page" data-query=${settled ?? undefined}>
    <div class="page-head">
      <h1>${t('nav.audit')}</h1>
      <button type="button" id="audit-export" onClick=${exportCsv} disabled=${exporting}>
        ${exporting ? t('audit.exporting') : t('audit.export')}</button>
    </div>
    <form class="filters card" id="audit-filter" onSubmit=${submit}>
      <${Field} label=${t('audit.from')}>
        <input type="datetime-local" name="from" value=${draft.from} aria-invalid=${invalid('from')} onInput=${set('from')} />
      <//>
      <${Field} label=${t('audit.to')}>
        <input type="datetime-local" name="to" value=${draft.to} aria-invalid=${invalid('to')} onInput=${set('to')} />
      <//>
      <${Field} label=${t('audit.account')}>
        <input name="uname" list="audit-accounts" value=${draft.uname} aria-invalid=${invalid('uname')} onInput=${set('uname')} />
      <//>
      <datalist id="audit-accounts">${accounts.map((a) => html`<option value=${a} />`)}</datalist>
      <${Field} label=${nodeName ? t('audit.nodeNamed', nodeName) : t('audit.node')}>
        <input name="node" value=${draft.node} class="mono" placeholder=${t('audit.nodeHint')} aria-invalid=${invalid('node')} onInput=${set('node')} />
      <//>
      <${Field} label=${t('audit.action')}>
        <input name="action" list="audit-actions" value=${draft.action} aria-invalid=${invalid('action')} onInput=${set('action')} />
      <//>
      <datalist id="audit-actions">${ACTION_HINTS.map((a) => html`<option value=${a} />`)}</datalist>
      <${Field} label=${t('audit.outcome')}>
        <select name="outcome" aria-invalid=${invalid('outcome')} onChange=${set('outcome')}>
          ${outcomes.map((o) => html`<option value=${o} selected=${o === draft.outcome}>${o === '' ? t('audit.any') : o === 'ok' ? t('audit.ok') : o === 'fail' ? t('audit.fail') : t('audit.code', o)}</option>`)}
        </select>
      <//>
      <${Field} label=${t('search.limit')}>
        <select name="limit" aria-invalid=${invalid('limit')} onChange=${set('limit')}>
          ${limits.map((n) => html`<option value=${n} selected=${n === draft.limit}>${n}</option>`)}
        </select>
      <//>
      <div class="buttons filter-buttons">
        <button type="submit" class="primary" disabled=${busy}>${t('search.submit')}</button>
        <button type="button" onClick=${clear}>${t('audit.clear')}</button>
      </div>
      <div class="filter-errors" id="audit-filter-error">
        <${ErrorLine} error=${error} />
        <${ErrorLine} error=${exportError} />
      </div>
    </form>
    <div class="toolbar">
      <span id="audit-count">${result ? t('audit.count', result.count) : busy ? t('common.loading') : ''}</span>
      ${result && result.count > CSV_MAX && html`<span class="muted" id="audit-csv-capped">${t('audit.csvCapped', CSV_MAX)}</span>`}
    </div>
    ${result && html`<${AuditTable} rows=${result.rows} base=${base}
      empty=${past ? '' : t('audit.none')} />`}
    ${past && html`<p class="notice" id="audit-past">${t('audit.pastEnd', page)}
      <a href=${auditHref({ ...base })}>${t('audit.firstPage')}</a></p>`}
    ${result && html`<${Pager} page=${page} limit=${limit} count=${result.count} onPage=${goto} />`}
  </section>`;
}
