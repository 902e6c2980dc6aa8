// The system itself: installed and announced versions, a check against the
// version service and the installation of a newer program, the Android
// images the service offers, the system messages and the customer data.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { NOT_AN_ENVELOPE, call, list, request, serverText } from '../api.js';
import { onReset } from '../events.js';
import { Dialog, ErrorLine, Field, FormEnd, useAction } from '../ui.js';

// Dotted versions part by part, numbers as numbers ("1.10" > "1.9").
export function compareVersions(a, b) {
  const pa = String(a || '').split('.');
  const pb = String(b || '').split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? '0';
    const y = pb[i] ?? '0';
    const nx = Number(x);
    const ny = Number(y);
    const c = Number.isFinite(nx) && Number.isFinite(ny) ? nx - ny : x.localeCompare(y);
    if (c) return c > 0 ? 1 : -1;
  }
  return 0;
}

// The refresh's answer when the version service could not be asked.
const CHECK_FAILED = 514;

// Re-reads when the event stream says the tab missed what it shows: a
// restart or an update may have happened meanwhile.
function useOnReset(f) {
  useEffect(() => onReset(f), []);
}

function Versions() {
  const [v, setV] = useState(null);
  const [note, setNote] = useState('');
  const [confirm, setConfirm] = useState(false);
  const [run, busy, error] = useAction();
  const view = () => run(async () => setV((await call('system', 'version', 'view')).data));
  useEffect(() => { view(); }, []);
  useOnReset(view);

  const check = () =>
    run(async () => {
      setNote('');
      const env = await call('system', 'version', 'refresh', {}, [200, CHECK_FAILED]);
      setV(env.data);
      // Without an answer from the service nothing can be said about newer
      // versions: only how old the shown information is.
      if (env.code === CHECK_FAILED) {
        setNote(t('sys.checkFailed', env.data?.checked_at || t('sys.neverChecked'), serverText(env.code, env.msg)));
        return;
      }
      setNote(compareVersions(env.data.newver, env.data.nowver) > 0
        ? t('sys.found', env.data.newver) : t('sys.upToDate'));
    });

  const update = () =>
    run(async () => {
      setConfirm(false);
      setNote(t('sys.updating'));
      let env;
      try {
        env = await request('system', 'version', 'update');
      } catch (e) {
        // A newer program ends the server before it answers.
        if (e.code === NOT_AN_ENVELOPE) {
          setNote(t('sys.restarting'));
          return;
        }
        throw e;
      }
      if (env.code !== 200) throw new Error(env.msg || t('api.failed', env.code));
      // A failed update still answers 200, with its reason as the message.
      if (env.msg !== 'OK') throw new Error(t('sys.updateFailed', env.msg));
      setNote(t('sys.updated'));
      await view();
    });

  const newer = v && compareVersions(v.newver, v.nowver) > 0;
  return html`<section class="card" id="versions" aria-labelledby="versions-h">
    <h2 id="versions-h">${t('sys.versions')}</h2>
    ${v && html`<dl class="facts">
      <dt>${t('sys.nowver')}</dt><dd class="mono" id="nowver">${v.nowver}</dd>
      <dt>${t('sys.mver')}</dt><dd class="mono" id="mver">${v.mver}</dd>
      <dt>${t('sys.rver')}</dt><dd class="mono" id="rver">${v.rver}</dd>
      <dt>${t('sys.newver')}</dt><dd class="mono" id="newver">${v.newver || t('sys.unknown')}</dd>
    </dl>`}
    ${newer && html`<p class="notice" id="newer">${t('sys.newerAvailable', v.newver)}</p>`}
    <p id="version-note" role="status" aria-live="polite">${note}</p>
    <${ErrorLine} error=${error} />
    <div class="buttons">
      <button type="button" id="check-update" onClick=${check} disabled=${busy}>${t('sys.check')}</button>
      <button type="button" class="primary" id="run-update" disabled=${busy || !newer}
        onClick=${() => setConfirm(true)}>${t('sys.update')}</button>
    </div>
    ${confirm && html`<${Dialog} title=${t('sys.update')} onClose=${() => setConfirm(false)}>
      <p>${t('sys.updateAsk', v.nowver, v.newver)}</p>
      <div class="buttons">
        <button type="button" class="primary" id="run-update-yes" onClick=${update}>${t('sys.update')}</button>
        <button type="button" onClick=${() => setConfirm(false)}>${t('common.cancel')}</button>
      </div>
    <//>`}
  </section>`;
}

function Images() {
  const [rows, setRows] = useState([]);
  const [run, , error] = useAction();
  const load = () => run(async () => setRows(list((await call('system', 'android_img', 'lst')).data)));
  useEffect(() => { load(); }, []);
  useOnReset(load);
  return html`<section class="card" aria-labelledby="images-h">
    <h2 id="images-h">${t('sys.images')}</h2>
    <${ErrorLine} error=${error} />
    <table class="grid" id="images">
      <thead><tr><th>${t('sys.imgName')}</th><th>${t('sys.imgOs')}</th><th>${t('sys.imgTypes')}</th><th>${t('sys.imgRef')}</th></tr></thead>
      <tbody>
        ${rows.map((r) => html`<tr><td>${r.name}</td><td>${r.os_ver}</td><td>${list(r.ttype).join(', ')}</td>
          <td class="mono">${r.image}</td></tr>`)}
        ${!rows.length && html`<tr><td colspan="4" class="muted">${t('sys.noImages')}</td></tr>`}
      </tbody>
    </table>
  </section>`;
}

function Messages() {
  const [msgs, setMsgs] = useState(null);
  const [run, busy, error] = useAction();
  const load = () => run(async () => setMsgs(list((await call('system', 'message', 'get')).data)));
  useEffect(() => { load(); }, []);
  useOnReset(load);
  return html`<section class="card" aria-labelledby="messages-h">
    <div class="page-head"><h2 id="messages-h">${t('sys.messages')}</h2>
      <button type="button" class="small" onClick=${load} disabled=${busy}>${t('common.refresh')}</button></div>
    <${ErrorLine} error=${error} />
    <ul class="messages" id="messages">
      ${(msgs || []).map((m) => html`<li>${m}</li>`)}
      ${msgs && !msgs.length && html`<li class="muted">${t('sys.noMessages')}</li>`}
    </ul>
  </section>`;
}

const shown = (d) => (typeof d === 'string' ? d : JSON.stringify(d));

function RecordDialog({ record, dtype, onClose, onDone }) {
  const [name, setName] = useState(record?.name || '');
  const [data, setData] = useState(record ? shown(record.data) : '');
  const [run, busy, error] = useAction();
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      if (record) await call('system', 'customer_data', 'edit', { id: record.id, name, data });
      else await call('system', 'customer_data', 'add', { dtype, name, data });
      onDone();
    });
  };
  return html`<${Dialog} title=${record ? t('cdata.editTitle', record.name) : t('cdata.addTitle', dtype)} onClose=${onClose}>
    <form onSubmit=${submit} id="cdata-form">
      <${Field} label=${t('cdata.name')}><input name="name" value=${name} onInput=${(e) => setName(e.target.value)} /><//>
      <${Field} label=${t('cdata.data')}>
        <textarea name="data" rows="5" required value=${data} onInput=${(e) => setData(e.target.value)}></textarea>
      <//>
      <${FormEnd} error=${error} busy=${busy} onClose=${onClose} />
    </form>
  <//>`;
}

const KIND_KEY = 'korven.cdataKind';

function CustomerData() {
  const [kind, setKind] = useState(() => localStorage.getItem(KIND_KEY) || 'default');
  const [shownKind, setShownKind] = useState(kind);
  const [rows, setRows] = useState(null);
  const [dialog, setDialog] = useState(null);
  const [run, busy, error] = useAction();
  // The kind on screen for callbacks made once (the reconnect), which would
  // otherwise keep the kind of the first render.
  const current = useRef(kind);
  const load = (k = current.current) =>
    run(async () => {
      current.current = k;
      const env = await call('system', 'customer_data', 'lst', { dtype: k });
      if (current.current !== k) return; // another kind was asked for meanwhile
      setRows(list(env.data));
      setShownKind(k);
      localStorage.setItem(KIND_KEY, k);
    });
  useEffect(() => { load(kind); }, []);
  useOnReset(() => load());
  const del = (r) => run(async () => {
    await call('system', 'customer_data', 'del', { id: r.id });
    await load();
  });
  return html`<section class="card" aria-labelledby="cdata-h">
    <h2 id="cdata-h">${t('cdata.title')}</h2>
    <form class="filters" id="cdata-kind" onSubmit=${(e) => { e.preventDefault(); load(kind.trim()); }}>
      <${Field} label=${t('cdata.kind')}><input name="dtype" value=${kind} onInput=${(e) => setKind(e.target.value)} /><//>
      <button type="submit" disabled=${busy}>${t('cdata.show')}</button>
      <button type="button" class="primary" id="cdata-add" onClick=${() => setDialog({ record: null })}>${t('common.add')}</button>
    </form>
    <${ErrorLine} error=${error} />
    <table class="grid" id="cdata">
      <thead><tr><th>${t('cdata.name')}</th><th>${t('cdata.data')}</th><th>${t('files.actions')}</th></tr></thead>
      <tbody>
        ${(rows || []).map((r) => html`<tr key=${r.id} data-id=${r.id}>
          <td>${r.name}</td><td class="mono cdata-value">${shown(r.data)}</td>
          <td><span class="actions">
            <button type="button" class="small" onClick=${() => setDialog({ record: r })}>${t('cdata.edit')}</button>
            <button type="button" class="small danger" onClick=${() => del(r)}>${t('common.delete')}</button>
          </span></td>
        </tr>`)}
        ${rows && !rows.length && html`<tr><td colspan="3" class="muted">${t('cdata.none', shownKind)}</td></tr>`}
      </tbody>
    </table>
    ${dialog && html`<${RecordDialog} record=${dialog.record} dtype=${shownKind} onClose=${() => setDialog(null)}
      onDone=${() => { setDialog(null); load(); }} />`}
  </section>`;
}

export function SystemPage() {
  return html`<section class="page">
    <h1>${t('nav.system')}</h1>
    <div class="cards">
      <${Versions} />
      <${Messages} />
    </div>
    <${Images} />
    <${CustomerData} />
  </section>`;
}
