// Client of the management API: a form posted to /ajax.php, answered with the
// envelope {"code", "data", "msg"} (the account list adds "count"). A token the
// server no longer knows ends the login here, whatever page made the call.
import { state } from './store.js';
import { t } from './i18n.js';

export class ApiError extends Error {
  constructor(code, msg) {
    super(msg);
    this.code = code;
  }
}

// Code of an answer that was not an envelope at all: the server's banner for a
// controller it does not provide, or a transport failure.
export const NOT_AN_ENVELOPE = -1;
export const TOKEN_ERROR = 401;

let expiredHandler = () => {};
export function onTokenExpired(f) {
  expiredHandler = f;
}
// For the routes outside the envelope (/api, /upload) that refuse a token.
export function expireLogin() {
  expiredHandler();
}

function encode(fields) {
  const body = new URLSearchParams();
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined || v === null) continue;
    body.append(k, typeof v === 'object' ? JSON.stringify(v) : String(v));
  }
  return body;
}

// The raw envelope, whatever its code; throws only when there is none.
export async function request(c, a, act, fields = {}) {
  const all = { c, a, act: act || undefined, ...fields };
  if (state.session && !('token' in fields)) all.token = state.session.token;
  let res;
  try {
    res = await fetch('/ajax.php', { method: 'POST', body: encode(all), cache: 'no-store' });
  } catch (e) {
    throw new ApiError(NOT_AN_ENVELOPE, t('api.unreachable'));
  }
  const text = await res.text();
  let env;
  try {
    env = JSON.parse(text);
  } catch {
    env = null;
  }
  if (!env || typeof env !== 'object' || typeof env.code !== 'number') {
    throw new ApiError(NOT_AN_ENVELOPE, res.ok ? t('api.missing') : `HTTP ${res.status}`);
  }
  if (env.code === TOKEN_ERROR && all.token) {
    expiredHandler();
    throw new ApiError(TOKEN_ERROR, t('api.expired'));
  }
  return env;
}

// The envelope of a call that must succeed with one of `okCodes`; any other
// code becomes an ApiError carrying the server's message.
export async function call(c, a, act, fields = {}, okCodes = [200]) {
  const env = await request(c, a, act, fields);
  if (!okCodes.includes(env.code)) {
    if (env.code === 400) throw new ApiError(400, t('api.denied'));
    throw new ApiError(env.code, env.msg || t('api.failed', env.code));
  }
  return env;
}

// Lists come back as null when empty.
export function list(data) {
  return Array.isArray(data) ? data : [];
}

// A fresh search-cache token: the server keeps a search's result per token, so
// a new query takes a new one and paging keeps it.
export function randToken() {
  const b = new Uint8Array(8);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}
