// The live event stream at /events, read with fetch so that the console can
// tell a refused token (the login ended, e.g. the server restarted: the
// client's rule for refused tokens applies) from a dropped connection (try
// again, with a growing pause, without reloading). One stream per tab, which
// resumes: it holds the id of the last frame that carried one and reconnects
// from there, so the server replays what was published meanwhile. Only when
// it cannot ("reset", or a stream that starts from nothing) is what a page
// shows read again (onReset).
import { openEventStream } from './api.js';
import { setState, state, subscribe } from './store.js';

const handlers = new Map(); // event name -> Set of functions(data)

export function onEvent(name, f) {
  if (!handlers.has(name)) handlers.set(name, new Set());
  handlers.get(name).add(f);
  return () => handlers.get(name).delete(f);
}

function dispatch(name, text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return;
  }
  for (const f of handlers.get(name) || []) {
    try {
      f(data);
    } catch (e) {
      console.error('event handler', name, e);
    }
  }
  for (const f of handlers.get('*') || []) f(name, data);
}

// Splits the stream into frames and hands each to `emit(name, data)`; the
// frame's id, if it has one, to `onId(id)` after it (a frame with an id and
// no data only says where the stream stands: no event). Exported for the
// frame-parsing cases of the tests.
export function parseFrames(buffer, emit, onId) {
  // A CR at the very end may be the first half of a CRLF.
  const cr = buffer.endsWith('\r');
  let rest = (cr ? buffer.slice(0, -1) : buffer).replace(/\r\n?/g, '\n');
  let end;
  while ((end = rest.indexOf('\n\n')) >= 0) {
    const frame = rest.slice(0, end);
    rest = rest.slice(end + 2);
    let name = 'message';
    let id = null;
    const data = [];
    for (const line of frame.split('\n')) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
      else if (field === 'id' && !value.includes('\0')) id = value;
    }
    if (data.length) emit(name, data.join('\n'));
    if (id !== null) onId?.(id);
  }
  return cr ? rest + '\r' : rest;
}

const MIN_PAUSE = 1000;
const MAX_PAUSE = 15000;
// A stream that does not resume gets its headers only with its first frame,
// so a quiet one never "opens"; a request held this long without a refusal
// is live. (One that resumes is told its position at once.)
const HELD_IS_LIVE = 1500;
// Seconds of silence after which the server sends a comment: proxies keep
// the stream open, and a stream silent for much longer than that is dead
// (the network stopped without a word) and is replaced.
const HEARTBEAT = 25;

// Where the tab stands in the stream of a login: the last id it was given.
let held = { token: '', id: '' };

const resetters = new Set();

// Runs `f` whenever the tab may have missed frames: the server said "reset"
// (the frames since the tab's id are no longer kept, or korven restarted), or
// a stream started that could not resume (the first of the tab or of a
// login, or one after a stream that never told its position). Whatever a
// page shows has to be read again then, and only then: a stream that resumes
// brings what was published meanwhile through the events themselves.
export function onReset(f) {
  resetters.add(f);
  return () => resetters.delete(f);
}

// What a "reset" frame does, also for the tests.
export function reset(why) {
  for (const f of [...resetters]) {
    try {
      f(why);
    } catch (e) {
      console.error('reset handler', e);
    }
  }
}

// Keeps one stream open for `token` until the returned stop() or until the
// server refuses the token (then its login ends and the stream stays shut).
// `heartbeat`: the seconds asked of the server; `silence`: the milliseconds
// without a byte after which the stream is taken for dead.
export function connect(token, { heartbeat = HEARTBEAT, silence = heartbeat * 2500 } = {}) {
  let stopped = false;
  let abort = null;
  let wake = null;
  let pause = MIN_PAUSE;

  const sleep = (ms) =>
    new Promise((resolve) => {
      const id = setTimeout(resolve, ms);
      wake = () => {
        clearTimeout(id);
        resolve();
      };
    });

  const emit = (name, text) => {
    dispatch(name, text);
    if (name === 'reset') reset('server');
  };
  const onId = (id) => {
    held = { token, id };
  };

  async function once() {
    const ask = abort = new AbortController();
    setState({ conn: 'connecting' });
    const live = setTimeout(() => !stopped && setState({ conn: 'live' }), HELD_IS_LIVE);
    let quiet = 0;
    const watch = () => {
      clearTimeout(quiet);
      quiet = setTimeout(() => ask.abort(), silence);
    };
    // An id of another login says nothing about this one's stream.
    const since = held.token === token ? held.id : '';
    try {
      watch();
      const res = await openEventStream(token, { since, heartbeat }, ask.signal);
      if (!res) return 'refused';
      if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
      setState({ conn: 'live' });
      pause = MIN_PAUSE;
      if (!since) reset('start');
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        watch();
        buffer = parseFrames(buffer + value, emit, onId);
      }
      return 'dropped';
    } catch (e) {
      return stopped ? 'stopped' : 'dropped';
    } finally {
      clearTimeout(live);
      clearTimeout(quiet);
    }
  }

  (async () => {
    while (!stopped) {
      const how = await once();
      if (stopped) break;
      if (how === 'refused') {
        setState({ conn: 'idle' });
        return;
      }
      setState({ conn: 'offline', retryAt: Date.now() + pause });
      await sleep(pause);
      pause = Math.min(pause * 2, MAX_PAUSE);
    }
  })();

  return {
    stop() {
      stopped = true;
      abort?.abort();
      wake?.();
      setState({ conn: 'idle' });
    },
    // Try at once instead of waiting out the pause (the "reconnect" button).
    retryNow() {
      pause = MIN_PAUSE;
      wake?.();
    },
  };
}

// Runs `f` each time the stream becomes live again: for reads that failed
// while the network was away, not for what a page shows (see onReset).
export function onLive(f) {
  let conn = state.conn;
  return subscribe(() => {
    const was = conn;
    conn = state.conn;
    if (conn === 'live' && was !== 'live') f();
  });
}

export function connectionState() {
  return state.conn;
}
