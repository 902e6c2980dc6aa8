// Small building blocks shared by the pages.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { t } from './i18n.js';

// A modal dialog on the browser's own <dialog>: it traps focus and closes on
// Escape, which keeps every form usable from the keyboard.
export function Dialog({ title, onClose, children, wide }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    const first = d?.querySelector('input, select, textarea, button:not(.dialog-close)');
    first?.focus();
  }, []);
  return html`<dialog ref=${ref} class=${wide ? 'wide' : ''} aria-label=${title}
      onCancel=${(e) => { e.preventDefault(); onClose(); }}>
    <header class="dialog-head"><h2>${title}</h2>
      <button type="button" class="dialog-close ghost" aria-label=${t('common.close')} onClick=${onClose}>×</button>
    </header>
    ${children}
  </dialog>`;
}

// The server's rule for a password a person chooses, checked before asking
// it: at least 8 characters, not the user name (ASCII letters in any case).
export function passwordProblem(uname, pwd) {
  const lower = (x) => x.replace(/[A-Z]/g, (c) => c.toLowerCase());
  return [...pwd].length < 8 || lower(pwd) === lower(uname) ? t('pwd.rule') : '';
}

export function ErrorLine({ error }) {
  if (!error) return null;
  return html`<p class="error" role="alert">${error.message || String(error)}</p>`;
}

// Runs an async action with busy and error state; returns [run, busy, error].
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const run = async (f) => {
    setBusy(true);
    setError(null);
    try {
      return await f();
    } catch (e) {
      setError(e);
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return [run, busy, error, setError];
}

// The end of every dialog form: the error of the last try, then submit and cancel.
export function FormEnd({ error, busy, onClose, label }) {
  return html`<${ErrorLine} error=${error} />
    <div class="buttons">
      <button type="submit" class="primary" disabled=${busy}>${label || t('common.save')}</button>
      <button type="button" onClick=${onClose}>${t('common.cancel')}</button>
    </div>`;
}

export function Pager({ page, limit, count, onPage }) {
  const pages = Math.max(1, Math.ceil(count / limit));
  return html`<nav class="pager" aria-label=${t('common.pages')}>
    <button type="button" disabled=${page <= 1} onClick=${() => onPage(page - 1)}>${t('common.prev')}</button>
    <span>${t('common.pageOf', page, pages, count)}</span>
    <button type="button" disabled=${page >= pages} onClick=${() => onPage(page + 1)}>${t('common.next')}</button>
  </nav>`;
}

export function Field({ label, children }) {
  return html`<label class="field"><span>${label}</span>${children}</label>`;
}

// Unix seconds as the local time the server writes, year-month-day h:m:s.
export function formatTime(sec) {
  if (!sec) return t('common.never');
  const d = new Date(sec * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// datetime-local value <-> Unix seconds (0 for an empty field: no end).
export function toLocalInput(sec) {
  if (!sec) return '';
  const d = new Date(sec * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}
export function fromLocalInput(text) {
  if (!text) return 0;
  const ms = new Date(text).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : 0;
}

// A dialog that edits one text field; `onSave` gets the trimmed text and the
// dialog closes when it succeeds, or shows its error and stays.
export function TextDialog({ title, id, label, name, value, required, onSave, onClose }) {
  const [text, setText] = useState(value || '');
  const [run, busy, error] = useAction();
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      await onSave(text.trim());
      onClose();
    });
  };
  return html`<${Dialog} title=${title} onClose=${onClose}>
    <form onSubmit=${submit} id=${id}>
      <${Field} label=${label}>
        <input name=${name} required=${required} value=${text} onInput=${(e) => setText(e.target.value)} />
      <//>
      <${FormEnd} error=${error} busy=${busy} onClose=${onClose} />
    </form>
  <//>`;
}
