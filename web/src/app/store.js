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
  lang: loadLang(),
  conn: 'idle', // idle | connecting | live | offline
  retryAt: 0, // when an offline stream tries again (ms since epoch)
  notice: '', // one line for the login screen, e.g. why the login ended
};

const listeners = new Set();

function loadLang() {
  return localStorage.getItem(LANG_KEY) === 'en' ? 'en' : 'zh';
}

function apply(patch) {
  Object.assign(state, patch);
  for (const f of [...listeners]) f();
}

export function setState(patch) {
  if ('session' in patch) {
    if (patch.session) localStorage.setItem(SESSION_KEY, JSON.stringify(patch.session));
    else localStorage.removeItem(SESSION_KEY);
  }
  if ('lang' in patch) localStorage.setItem(LANG_KEY, patch.lang);
  apply(patch);
}

// Another tab of the console logged in or out, or switched the language.
// What is stored now decides, not the event's value: an event may arrive
// late, after a newer change (a reloaded page even gets the events of the
// page it replaced), and would otherwise bring an old language back. Nor is
// it written again: echoing every change back and forth between two tabs
// switching quickly could leave them on opposite settings.
addEventListener('storage', (e) => {
  if (e.key === SESSION_KEY || e.key === null) {
    const session = loadSession();
    if (session?.token !== state.session?.token) apply({ session, notice: '' });
  }
  if (e.key === LANG_KEY || e.key === null) {
    const lang = loadLang();
    if (lang !== state.lang) apply({ lang });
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
