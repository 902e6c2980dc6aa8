import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call } from '../api.js';
import { setState, useStore } from '../store.js';
import { ErrorLine, Field, useAction } from '../ui.js';

// The server's login refusals, turned into the user's language.
function loginError(e) {
  const m = e.message || '';
  if (/ pwd error$| not found$/.test(m)) return new Error(t('login.bad'));
  if (/ disableed$/.test(m)) return new Error(t('login.disabled'));
  return e;
}

export function LoginPage() {
  const s = useStore();
  const [name, setName] = useState('admin');
  const [pwd, setPwd] = useState('');
  const [run, busy, error] = useAction();

  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      try {
        const env = await call('home', 'login', '', { adminname: name, password: pwd, token: undefined });
        const d = env.data;
        setState({
          session: {
            token: d.token, adminname: d.adminname, type: d.type, login_time: d.login_time,
            // Present only while the generated initial password is in use.
            must_change_pwd: !!d.must_change_pwd,
          },
          notice: '',
        });
      } catch (err) {
        throw loginError(err);
      }
    });
  };

  return html`<main class="login" id="main">
    <h1>${t('app.title')}</h1>
    <form onSubmit=${submit} class="card" id="login-form">
      <h2>${t('login.title')}</h2>
      ${s.notice && html`<p class="notice" id="notice" role="status">${s.notice}</p>`}
      <${Field} label=${t('login.user')}>
        <input name="adminname" autocomplete="username" required value=${name}
          onInput=${(e) => setName(e.target.value)} />
      <//>
      <${Field} label=${t('login.password')}>
        <input name="password" type="password" autocomplete="current-password" value=${pwd}
          onInput=${(e) => setPwd(e.target.value)} />
      <//>
      <${ErrorLine} error=${error} />
      <button type="submit" class="primary" disabled=${busy}>${t('login.submit')}</button>
    </form>
    <section class="card first-start" id="first-start">
      <h2>${t('login.firstTitle')}</h2>
      <p>${t('login.firstText')}</p>
      <p><code>config/initial_admin_password</code></p>
      <p class="muted">${t('login.firstRun')}</p>
    </section>
  </main>`;
}
