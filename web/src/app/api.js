// The console's one client of the server: the management API (a form posted
// to /ajax.php, answered with the envelope {"code", "data", "msg"}; the account
// list adds "count"), the share (/api, /upload, /share/), the device routes,
// the event stream's request and the group-control socket's address. Each
// sends the login token where its route wants it, and a token the server no
// longer knows ends the login here, by one rule, whatever page made the call.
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

// The handler hears which token was refused: an answer that arrives after
// its login ended (a logout, a new login) must not end the current one.
let expiredHandler = () => {};
export function onTokenExpired(f) {
  expiredHandler = f;
}
export function expireLogin(token) {
  expiredHandler(token);
}

// The rule for every route: the refused token's login ends, and the call
// fails with `message` (by default the envelope's own text for it).
function refused(token, message = t('api.expired')) {
  expireLogin(token);
  return new ApiError(TOKEN_ERROR, message);
}

function currentToken() {
  return state.session?.token || '';
}

function encode(fields) {
  const body = new URLSearchParams();
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined || v === null) continue;
    body.append(k, typeof v === 'object' ? JSON.stringify(v) : String(v));
  }
  return body;
}

// The answer of a route that speaks JSON: the response and its body (null
// when the body is no JSON). A network failure is an ApiError.
async function send(url, init = {}) {
  let res;
  try {
    res = await fetch(url, { ...init, cache: 'no-store' });
  } catch {
    throw new ApiError(NOT_AN_ENVELOPE, t('api.unreachable'));
  }
  const text = await res.text();
  try {
    return { res, body: JSON.parse(text) };
  } catch {
    return { res, body: null };
  }
}

// The raw envelope, whatever its code; throws only when there is none.
export async function request(c, a, act, fields = {}) {
  const all = { c, a, act: act || undefined, ...fields };
  if (state.session && !('token' in fields)) all.token = state.session.token;
  const { res, body: env } = await send('/ajax.php', { method: 'POST', body: encode(all) });
  if (!env || typeof env !== 'object' || typeof env.code !== 'number') {
    throw new ApiError(NOT_AN_ENVELOPE, res.ok ? t('api.missing') : `HTTP ${res.status}`);
  }
  if (env.code === TOKEN_ERROR && all.token) throw refused(all.token);
  return env;
}

// The server's messages that the console knows, by the codes that carry
// them: shown in the console's language, with the parts the server filled in.
// Any other message is shown as the server wrote it.
const SERVER_TEXTS = [
  [[100, 101, 105, 107], /^Uname (.*) exists$/s, 'srv.unameExists'],
  [[100, 101, 105, 107], /^Uname (.*) not found$/s, 'srv.unameNotFound'],
  [[100, 106, 109], /^密码至少8个字符，且不能与帐号相同$/, 'srv.passwordRule'],
  [[102], /^无帐号信息$/, 'srv.noAccount'],
  [[103], /^当前登陆帐号不匹配$/, 'srv.notYou'],
  [[104], /^密码为空$/, 'srv.noPassword'],
  [[105], /^输入的新旧密码相同不处理$/, 'srv.samePassword'],
  [[106], /^对象解码错误或为空$/, 'srv.noObjects'],
  [[106], /^帐号： (.*) 密码错误$/s, 'srv.wrongPassword'],
  [[108], /^初始化权限出错$/, 'srv.rightsFailed'],
  [[110], /^不能停用最后一个启用的管理员帐号$/, 'srv.lastAdmin'],
  [[111], /^不能停用当前登录的帐号$/, 'srv.notSelf'],
  [[112], /^授权结束时间已过$/, 'srv.grantEnded'],
  [[300], /^ttype 无效$/, 'srv.badType'],
  [[300], /^IP:(.*) 已被设备Name:(.*) ID:(.*)占用$/s, 'srv.ipTaken'],
  [[300], /^IP:(.*) 不是有效的IPv4地址$/s, 'srv.badIp'],
  [[404], /^设备不存在$/, 'srv.noDevice'],
  [[404], /^数据不存在$/, 'srv.noData'],
  [[501, 502], /^无效ids$/, 'srv.badIds'],
  [[501], /^分组不存在$/, 'srv.noGroup'],
  [[501], /^分组 (.*) 不存在$/s, 'srv.noGroupNamed'],
  [[514], /^无法获取最新版本信息: (.*)$/s, 'srv.checkFailed'],
  [[520], /^没有数据需要保存$/, 'srv.nothingToSave'],
  [[602], /^没有可接受创建请求的设备/, 'srv.noCore'],
  [[602], /^没有可更新的实例/, 'srv.noInstance'],
  [[800000], /^Unknow error$/, 'srv.unknown'],
];

export function serverText(code, msg) {
  const text = String(msg ?? '');
  for (const [codes, pattern, key] of SERVER_TEXTS) {
    if (!codes.includes(code)) continue;
    const m = pattern.exec(text);
    if (m) return t(key, ...m.slice(1));
  }
  return text;
}

// The envelope of a call that must succeed with one of `okCodes`; any other
// code becomes an ApiError carrying the server's message (in the console's
// language where it knows the message).
export async function call(c, a, act, fields = {}, okCodes = [200]) {
  const env = await request(c, a, act, fields);
  if (!okCodes.includes(env.code)) {
    if (env.code === 400) throw new ApiError(400, t('api.denied'));
    throw new ApiError(env.code, serverText(env.code, env.msg) || t('api.failed', env.code));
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

// The event stream of `token`: the response while it streams, or null once
// the server refused the token (the login has then ended). `since`: the id
// to resume after ('' starts from now, still with ids); `heartbeat`: the
// seconds of silence after which the server sends a comment.
export async function openEventStream(token, { since = '', heartbeat = 0 } = {}, signal) {
  const query = new URLSearchParams({ since });
  if (heartbeat) query.set('heartbeat', String(heartbeat));
  query.set('token', token);
  const res = await fetch('/events?' + query, { signal, cache: 'no-store' });
  if (res.status !== TOKEN_ERROR) return res;
  expireLogin(token);
  return null;
}

// The share's listing (`act` is list_dir or list_file): the paths as strings.
export async function shareList(act, path) {
  const token = currentToken();
  const res = await fetch('/api?' + new URLSearchParams({ act, path, token }), { cache: 'no-store' });
  const text = await res.text();
  if (res.status === TOKEN_ERROR) throw refused(token);
  if (!res.ok) throw new ApiError(res.status, t('files.listFailed', res.status));
  const v = JSON.parse(text);
  return Array.isArray(v) ? v.map(String) : [];
}

// The size of a file of the share, NaN when it cannot be had.
export async function shareFileSize(url) {
  const res = await fetch(url, { method: 'HEAD', cache: 'no-store' }).catch(() => null);
  return res?.ok ? Number(res.headers.get('Content-Length')) : NaN;
}

// Sends one file to the share; `progress(loaded, total)` as it goes. Resolves
// to the server's answer {file, url}; rejects with the server's message. XHR,
// since fetch reports no upload progress.
export function uploadFile(file, progress, onXhr) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    onXhr(xhr);
    const form = new FormData();
    // The token first: the server reads the form in order.
    const token = currentToken();
    form.append('token', token);
    form.append('file', file, file.name);
    xhr.upload.onprogress = (e) => progress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      if (xhr.status === 200) {
        try {
          resolve(JSON.parse(xhr.responseText));
        } catch {
          reject(new Error(t('files.badAnswer')));
        }
        return;
      }
      const message = (xhr.responseText || '').trim() || `HTTP ${xhr.status}`;
      reject(xhr.status === TOKEN_ERROR ? refused(token, message) : new Error(message));
    };
    xhr.onerror = () => reject(new Error(t('api.unreachable')));
    xhr.onabort = () => reject(new Error(t('files.cancelled')));
    xhr.open('POST', '/upload');
    xhr.send(form);
  });
}

// A device route (`prefix` + `path`) with the token in the query. Its answer
// carries the envelope's codes: 401, the token is unknown (the login ends);
// 400, this account may not reach the device (an error like any other).
const ROUTE_DENIED = 400;

async function deviceRoute(prefix, path) {
  const token = currentToken();
  const { body } = await send(`${prefix}${path}?token=${encodeURIComponent(token)}`);
  if (body === null) throw new ApiError(NOT_AN_ENVELOPE, t('inst.badAnswer'));
  if (body?.code === TOKEN_ERROR) throw refused(token);
  if (body?.code === ROUTE_DENIED) throw new ApiError(ROUTE_DENIED, body.msg || t('api.denied'));
  return body;
}

// The SDK's list of the containers on a core.
export function readDeviceList(hostIp) {
  return deviceRoute('/sync/dc_api/v1/list/', encodeURIComponent(hostIp));
}

// Asks the instance's core to remove it; the answer's code 2 means the
// server's tree no longer holds the instance.
export function removeInstanceRoute(node) {
  return deviceRoute('/proxy/remove/', `${encodeURIComponent(node.hip)}/${encodeURIComponent(node.id)}`);
}

// The group-control socket's address for this login: the server puts the
// token into it, so that the socket is attached to the login that asked.
export async function groupControlAddress() {
  const env = await call('mctrl', 'info');
  return typeof env.addr === 'string' ? env.addr : '';
}

// The audit records matching `filters` as CSV, a Blob. The route takes the
// token only in the Authorization header, which a plain link cannot send.
export async function fetchAuditCsv(filters) {
  const token = currentToken();
  const query = new URLSearchParams();
  for (const [k, v] of Object.entries(filters)) if (v !== undefined && v !== null && v !== '') query.set(k, String(v));
  let res;
  try {
    res = await fetch('/audit.csv?' + query, { headers: { Authorization: `Bearer ${token}` }, cache: 'no-store' });
  } catch {
    throw new ApiError(NOT_AN_ENVELOPE, t('api.unreachable'));
  }
  if (res.status === TOKEN_ERROR) throw refused(token);
  const json = /json/i.test(res.headers.get('Content-Type') || '');
  if (!res.ok || json) {
    // A refused filter comes as the API's envelope; anything else as text.
    const text = await res.text().catch(() => '');
    let env = null;
    try {
      env = JSON.parse(text);
    } catch {
      env = null;
    }
    if (env && typeof env.code === 'number') {
      if (env.code === TOKEN_ERROR) throw refused(token);
      throw new ApiError(env.code, serverText(env.code, env.msg) || t('api.failed', env.code));
    }
    throw new ApiError(res.status, t('audit.csvFailed', res.status, text.trim().slice(0, 200)));
  }
  return res.blob();
}
