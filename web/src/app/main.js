// The console's shell: login, navigation by role, the language switch, the
// live event stream and the page of the current address (#/...).
import { render } from 'preact';
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { html } from './html.js';
import { t } from './i18n.js';
import { request, onTokenExpired } from './api.js';
import { connect } from './events.js';
import { ACC_TYPE_ADMIN, ACC_TYPE_NORMAL, ACC_TYPE_OPERATION, setState, state, useStore } from './store.js';
import { LoginPage } from './pages/login.js';
import { MustChangePassword, PasswordPage } from './pages/password.js';
import { DevicesPage } from './pages/devices.js';
import { SearchPage } from './pages/search.js';
import { GroupsPage } from './pages/groups.js';
import { AccountsPage } from './pages/accounts.js';
import { HomePage } from './pages/home.js';
import { MinePage } from './pages/mine.js';
// Pages that most logins never open: fetched on first visit.
import { lazyPage } from './lazy.js';
const BatchPage = lazyPage(() => import('./pages/batch.js'), 'BatchPage');
const InstancePage = lazyPage(() => import('./pages/instance.js'), 'InstancePage');
const GroupCtlPage = lazyPage(() => import('./pages/groupctl.js'), 'GroupCtlPage');
const FilesPage = lazyPage(() => import('./pages/files.js'), 'FilesPage');
const SystemPage = lazyPage(() => import('./pages/system.js'), 'SystemPage');
const AuditPage = lazyPage(() => import('./pages/audit.js'), 'AuditPage');

// Pages by address, with the account types that may open each (none: all).
const PAGES = [
  { path: 'home', label: 'nav.home', page: HomePage },
  { path: 'devices', label: 'nav.devices', page: DevicesPage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION] },
  { path: 'search', label: 'nav.search', page: SearchPage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION] },
  { path: 'groups', label: 'nav.groups', page: GroupsPage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION] },
  // Instance batches, each instance's own page and group control.
  { path: 'batch', label: 'nav.batch', page: BatchPage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION] },
  { path: 'instance', label: 'nav.instance', page: InstancePage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION], hidden: true },
  { path: 'groupctl', label: 'nav.groupctl', page: GroupCtlPage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION] },
  { path: 'mine', label: 'nav.mine', page: MinePage, types: [ACC_TYPE_NORMAL] },
  { path: 'accounts', label: 'nav.accounts', page: AccountsPage, types: [ACC_TYPE_ADMIN] },
  // The trail; operators get what the server lets them see.
  { path: 'audit', label: 'nav.audit', page: AuditPage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION] },
  // Every account changes its own password.
  { path: 'password', label: 'nav.password', page: PasswordPage, hidden: true },
  // The share and the system, loaded on their first visit.
  { path: 'files', label: 'nav.files', page: FilesPage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION] },
  { path: 'system', label: 'nav.system', page: SystemPage, types: [ACC_TYPE_ADMIN, ACC_TYPE_OPERATION] },
];

function allowed(p, session) {
  return !p.types || p.types.includes(session.type);
}

// "#/search?tag=x" -> {path: 'search', params: URLSearchParams}
function parseHash() {
  const h = location.hash.replace(/^#\/?/, '');
  const [path, query] = h.split('?');
  return { path: path || 'home', params: new URLSearchParams(query || '') };
}

export function endLogin(notice) {
  setState({ session: null, notice: notice || '' });
}

// Only the current login ends: a refusal of a token whose login already
// ended (an answer overtaken by a logout) keeps that login's own notice.
function expire(token) {
  if (state.session && state.session.token === token) endLogin(t('login.expired'));
}
onTokenExpired(expire);

function ConnectionBadge() {
  const s = useStore();
  const [, tick] = useState(0);
  useEffect(() => {
    if (s.conn !== 'offline') return undefined;
    const id = setInterval(() => tick((x) => x + 1), 1000);
    return () => clearInterval(id);
  }, [s.conn]);
  const wait = Math.max(0, Math.ceil((s.retryAt - Date.now()) / 1000));
  const text = s.conn === 'offline' ? t('conn.offline', wait) : t(`conn.${s.conn}`);
  return html`<span class=${`conn conn-${s.conn}`} id="conn" data-conn=${s.conn} role="status" aria-live="polite">${text}</span>`;
}

function LangSwitch() {
  const s = useStore();
  const other = s.lang === 'zh' ? 'en' : 'zh';
  return html`<button type="button" class="ghost" id="lang" lang=${other === 'en' ? 'en' : 'zh-CN'}
      onClick=${() => setState({ lang: other })}>${t('lang.switch')}</button>`;
}

function Shell() {
  const s = useStore();
  const [route, setRoute] = useState(parseHash());
  useEffect(() => {
    const f = () => setRoute(parseHash());
    addEventListener('hashchange', f);
    return () => removeEventListener('hashchange', f);
  }, []);

  // One event stream per login; a refused token ends the login.
  const token = s.session?.token;
  useEffect(() => {
    if (!token) return undefined;
    const c = connect(token);
    return () => c.stop();
  }, [token]);

  // A stored login of an administrator is checked once on load; other
  // accounts find out at their first call. The answer also says whether the
  // initial password still has to be changed (perhaps done in another tab).
  useEffect(() => {
    if (token && s.session.type === ACC_TYPE_ADMIN) {
      request('home', 'check')
        .then((env) => {
          const must = !!env.data?.must_change_pwd;
          if (env.code === 200 && state.session && must !== !!state.session.must_change_pwd) {
            setState({ session: { ...state.session, must_change_pwd: must } });
          }
        })
        .catch(() => {});
    }
  }, []);

  // Before the frame is painted, so that the page's language never lags a
  // frame behind its texts (screen readers and tests read both at once).
  useLayoutEffect(() => {
    document.documentElement.lang = s.lang === 'zh' ? 'zh-CN' : 'en';
    document.title = t('app.title');
  }, [s.lang]);

  if (!s.session) {
    return html`<div class="login-wrap"><div class="login-top"><${LangSwitch} /></div><${LoginPage} /></div>`;
  }

  const pages = PAGES.filter((p) => allowed(p, s.session));
  const current = pages.find((p) => p.path === route.path) || pages[0];
  const Page = current.page;

  const logout = async () => {
    // The server ends the session, so the token is worthless to anyone who
    // copied it; a failure still forgets it here.
    await request('home', 'login_out').catch(() => {});
    endLogin(t('login.loggedOut'));
    location.hash = '';
  };

  // The initial password is gone. Should the server have ended this login
  // with the old password, the login screen says why.
  const passwordChanged = async () => {
    const env = await request('home', 'check').catch(() => null);
    if (env?.code === 200 && state.session) {
      setState({ session: { ...state.session, must_change_pwd: false } });
    } else {
      endLogin(t('pwd.changedLogin'));
    }
  };

  return html`<a class="skip" href="#main">${t('nav.skip')}</a>
  <header class="top">
    <span class="brand">${t('app.title')}</span>
    <nav class="nav" aria-label=${t('nav.main')}>
      ${pages.filter((p) => !p.hidden).map((p) => {
        // The bar's short text; the page's full name on hover.
        const text = t('nav.bar.' + p.path);
        return html`<a href=${'#/' + p.path} title=${t(p.label) !== text ? t(p.label) : undefined}
          aria-current=${p === current ? 'page' : undefined}>${text}</a>`;
      })}
    </nav>
    <div class="top-right">
      <${ConnectionBadge} />
      <span class="who" id="who">${s.session.adminname}</span>
      ${allowed(PAGES.find((p) => p.path === 'password'), s.session) &&
        html`<a href="#/password" class="button ghost" id="nav-password" title=${t('nav.password')}>${t('nav.bar.password')}</a>`}
      <${LangSwitch} />
      <button type="button" class="ghost" id="logout" onClick=${logout}>${t('nav.logout')}</button>
    </div>
  </header>
  <main id="main" tabindex="-1"><${Page} params=${route.params} key=${current.path} /></main>
  ${s.session.must_change_pwd && html`<${MustChangePassword} onLogout=${logout} onChanged=${passwordChanged} />`}`;
}

// The tests look for this to tell a page reload from a re-render.
window.korvenBootedAt = Date.now();
render(html`<${Shell} />`, document.getElementById('app'));
