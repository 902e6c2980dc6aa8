import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call } from '../api.js';
import { useStore } from '../store.js';
import { ErrorLine, Field, useAction } from '../ui.js';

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
    if (!newpwd) return setError(new Error(t('pwd.empty')));
    if (newpwd !== again) return setError(new Error(t('pwd.mismatch')));
    if (newpwd === oldpwd) return setError(new Error(t('pwd.same')));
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
      <${Field} label=${t('pwd.old')}>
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
      <//>
      <${ErrorLine} error=${error} />
      ${done && html`<p class="ok" role="status" id="pwd-done">${t('pwd.done')}</p>`}
      <button type="submit" class="primary" disabled=${busy}>${t('pwd.submit')}</button>
    </form>
  </section>`;
}
