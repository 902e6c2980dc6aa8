// The node events, one feed for every view of the tree: the tree model, a
// console user's own instances, the search results and an instance's page.
// "create", "update" and "delete" carry the node in "data" beside its
// parent's "pid"; "expire" says that a grant was withdrawn. A stream that
// resumes after an outage brings what was published meanwhile as events;
// when it cannot (the server's "reset", a stream started afresh), each
// subscriber re-reads what it shows by the `reread` it names.
import { useEffect, useRef } from 'preact/hooks';
import { onEvent, onLive, onReset } from './events.js';

export const NODE_EVENTS = ['create', 'update', 'delete', 'expire'];

// `handlers`: a function per event of NODE_EVENTS it wants, `reread`, and
// optionally `failed`, which says whether the subscriber's last read failed:
// the outage that broke the stream likely broke that read too, so it is read
// again as soon as the stream is back even though the stream resumed.
// Returns the unsubscribe.
export function followNodes(handlers) {
  if (typeof handlers.reread !== 'function') throw new Error('a node-feed subscriber must re-read');
  const offs = NODE_EVENTS.filter((name) => handlers[name]).map((name) => onEvent(name, (e) => handlers[name](e)));
  offs.push(onReset(() => handlers.reread()));
  offs.push(onLive(() => handlers.failed?.() && handlers.reread()));
  return () => offs.forEach((f) => f());
}

// The feed for a component while it is mounted; the handlers of its latest
// render answer, so they see its current state.
export function useNodeFeed(handlers) {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    const live = {};
    for (const name of [...NODE_EVENTS, 'reread', 'failed']) {
      if (handlers[name]) live[name] = (e) => latest.current[name]?.(e);
    }
    return followNodes(live);
  }, []);
}

// `rows` with the row of node `n` replaced, or the same array when it holds
// no such row (so that a state setter keeps it).
export function patchRow(rows, n) {
  if (!rows || !n?.id || !rows.some((r) => r.id === n.id)) return rows;
  return rows.map((r) => (r.id === n.id ? n : r));
}
