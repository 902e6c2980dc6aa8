import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call } from '../api.js';
import { useStore } from '../store.js';
import { ErrorLine, Field, passwordProblem, useAction } from '../ui.js';

// The fields of a password change and their checks before the server's.
function PasswordFields({ oldpwd, setOld, newpwd, setNew, again, setAgain }) {
  return html`<${Field} label=${t('pwd.old')}>
      <input type="password" name="oldpwd" autocomplete="current-password" value=${oldpwd}
        onInput=${(e) => setOld(e.target.value)} required />
    <//>
    <${Field} label=${t('pwd.new')}>
      <input type="password" name="newpwd" autocomplete="new-password" value=${newpwd}
        onInput=${(e) => setNew(e.target.value)} required />
    <//>
    <${Field} label=${t('pwd.again')}>
      <input type="password" name="again" autocomplete="new-password" value=${again}
        onInput=${(e) => setAgain(e.target.value)} required />
    <//>`;
}

function problem(uname, oldpwd, newpwd, again) {
  if (!newpwd) return t('pwd.empty');
  if (newpwd !== again) return t('pwd.mismatch');
  if (newpwd === oldpwd) return t('pwd.same');
  return passwordProblem(uname, newpwd);
}

// The account still has the generated initial password: nothing else until
// it has a new one. The modal dialog keeps the page behind it out of reach
// and Escape does not close it; logging out is the only other way.
export function MustChangePassword({ onLogout, onChanged }) {
  const s = useStore();
  const ref = useRef(null);
  const [oldpwd, setOld] = useState('');
  const [newpwd, setNew] = useState('');
  const [again, setAgain] = useState('');
  const [run, busy, error, setError] = useAction();
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    d?.querySelector('input')?.focus();
  }, []);
  const submit = (e) => {
    e.preventDefault();
    const why = problem(s.session.adminname, oldpwd, newpwd, again);
    if (why) return setError(new Error(why));
    run(async () => {
      await call('admin', 'info', 'editpwd', { id: s.session.adminname, oldpwd, newpwd });
      await onChanged();
    });
  };
  return html`<dialog ref=${ref} id="must-change" aria-labelledby="must-change-title"
      onCancel=${(e) => e.preventDefault()}>
    <header class="dialog-head"><h2 id="must-change-title">${t('pwd.mustTitle')}</h2></header>
    <p>${t('pwd.mustText')}</p>
    <form onSubmit=${submit} id="must-change-form">
      <${PasswordFields} ...${{ oldpwd, setOld, newpwd, setNew, again, setAgain }} />
      <${ErrorLine} error=${error} />
      <div class="buttons">
        <button type="submit" class="primary" disabled=${busy}>${t('pwd.submit')}</button>
        <button type="button" id="must-change-logout" onClick=${onLogout}>${t('nav.logout')}</button>
      </div>
    </form>
  </dialog>`;
}

// The logged-in account's own password; this login stays valid, the
// account's other logins end.
export function PasswordPage() {
  const s = useStore();
  const [oldpwd, setOld] = useState('');
  const [newpwd, setNew] = useState('');
  const [again, setAgain] = useState('');
  const [done, setDone] = useState(false);
  const [run, busy, error, setError] = useAction();

  const submit = (e) => {
    e.preventDefault();
    setDone(false);
    const why = problem(s.session.adminname, oldpwd, newpwd, again);
    if (why) return setError(new Error(why));
    run(async () => {
      await call('admin', 'info', 'editpwd', { id: s.session.adminname, oldpwd, newpwd });
      setOld('');
      setNew('');
      setAgain('');
      setDone(true);
    });
  };

  return html`<section class="page narrow">
    <h1>${t('pwd.title')}</h1>
    <form class="card" onSubmit=${submit} id="password-form">
      <${PasswordFields} ...${{ oldpwd, setOld, newpwd, setNew, again, setAgain }} />
      <${ErrorLine} error=${error} />
      ${done && html`<p class="ok" role="status" id="pwd-done">${t('pwd.done')}</p>`}
      <button type="submit" class="primary" disabled=${busy}>${t('pwd.submit')}</button>
    </form>
  </section>`;
}
