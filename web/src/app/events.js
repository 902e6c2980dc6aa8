// The live event stream at /events, read with fetch so that the console can
// tell a refused token (the login ended, e.g. the server restarted: the
// client's rule for refused tokens applies) from a dropped connection (try
// again, with a growing pause, without reloading).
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

// Splits the stream into frames and hands each to `dispatch`. Exported for
// the frame-parsing cases of the tests.
export function parseFrames(buffer, emit) {
  // A CR at the very end may be the first half of a CRLF.
  const cr = buffer.endsWith('\r');
  let rest = (cr ? buffer.slice(0, -1) : buffer).replace(/\r\n?/g, '\n');
  let end;
  while ((end = rest.indexOf('\n\n')) >= 0) {
    const frame = rest.slice(0, end);
    rest = rest.slice(end + 2);
    let name = 'message';
    const data = [];
    for (const line of frame.split('\n')) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length) emit(name, data.join('\n'));
  }
  return cr ? rest + '\r' : rest;
}

const MIN_PAUSE = 1000;
const MAX_PAUSE = 15000;
// The server sends its headers only with the first frame, so a quiet stream
// never "opens"; a request that it holds this long without refusing is live.
const HELD_IS_LIVE = 1500;

// Keeps one stream open for `token` until the returned stop() or until the
// server refuses the token (then its login ends and the stream stays shut).
export function connect(token) {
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

  async function once() {
    abort = new AbortController();
    setState({ conn: 'connecting' });
    const live = setTimeout(() => !stopped && setState({ conn: 'live' }), HELD_IS_LIVE);
    try {
      const res = await openEventStream(token, abort.signal);
      if (!res) return 'refused';
      if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
      setState({ conn: 'live' });
      pause = MIN_PAUSE;
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer = parseFrames(buffer + value, dispatch);
      }
      return 'dropped';
    } catch (e) {
      return stopped ? 'stopped' : 'dropped';
    } finally {
      clearTimeout(live);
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

// Runs `f` each time the stream becomes live again: whatever was published
// while it was down is gone, so what a page shows has to be read again.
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
