// The console's shared state: the login, the language and the event stream's
// connection. Components re-render when it changes; everything else in a page
// is the page's own state.
import { useEffect, useReducer } from 'preact/hooks';

const SESSION_KEY = 'korven.session';
const LANG_KEY = 'korven.lang';

function loadSession() {
  try {
    const s = JSON.parse(localStorage.getItem(SESSION_KEY) || 'null');
    return s && typeof s.token === 'string' && s.token ? s : null;
  } catch {
    return null;
  }
}

export const state = {
  session: loadSession(), // {token, adminname, type, login_time}
  lang: localStorage.getItem(LANG_KEY) === 'en' ? 'en' : 'zh',
  conn: 'idle', // idle | connecting | live | offline
  retryAt: 0, // when an offline stream tries again (ms since epoch)
  notice: '', // one line for the login screen, e.g. why the login ended
};

const listeners = new Set();

export function setState(patch) {
  Object.assign(state, patch);
  if ('session' in patch) {
    if (patch.session) localStorage.setItem(SESSION_KEY, JSON.stringify(patch.session));
    else localStorage.removeItem(SESSION_KEY);
  }
  if ('lang' in patch) localStorage.setItem(LANG_KEY, patch.lang);
  for (const f of [...listeners]) f();
}

// Another tab of the console logged in or out, or switched the language.
addEventListener('storage', (e) => {
  if (e.key === SESSION_KEY) {
    const session = loadSession();
    if (session?.token !== state.session?.token) setState({ session, notice: '' });
  } else if (e.key === LANG_KEY) {
    setState({ lang: e.newValue === 'en' ? 'en' : 'zh' });
  }
});

export function subscribe(f) {
  listeners.add(f);
  return () => listeners.delete(f);
}

export function useStore() {
  const [, force] = useReducer((x) => x + 1, 0);
  useEffect(() => subscribe(force), []);
  return state;
}

// Account types that decide what a login may reach.
export const ACC_TYPE_ADMIN = 1;
export const ACC_TYPE_OPERATION = 2;
export const ACC_TYPE_NORMAL = 3;
