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

// The handler hears which token was refused: an answer that arrives after
// its login ended (a logout, a new login) must not end the current one.
let expiredHandler = () => {};
export function onTokenExpired(f) {
  expiredHandler = f;
}
// For the routes outside the envelope (/api, /upload) that refuse a token.
export function expireLogin(token) {
  expiredHandler(token);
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
    expiredHandler(all.token);
    throw new ApiError(TOKEN_ERROR, t('api.expired'));
  }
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
