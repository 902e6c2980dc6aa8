// The part of the node tree the console has loaded, kept current by the
// node events ("create", "update", "delete" carry {data, pid}). Children are
// loaded per parent on demand; events for a parent that was never loaded
// are ignored, since its children will be read when it opens.
import { call, list } from './api.js';
import { onEvent } from './events.js';
import { state, subscribe } from './store.js';

export class TreeModel {
  constructor() {
    this.info = new Map(); // id -> BaseInfo
    this.parent = new Map(); // id -> parent id ('' for roots)
    this.kids = new Map(); // parent id -> Set of ids, only for loaded parents
    this.listeners = new Set();
    this.version = 0;
    this.offs = [
      onEvent('create', (e) => this.apply('create', e)),
      onEvent('update', (e) => this.apply('update', e)),
      onEvent('delete', (e) => this.apply('delete', e)),
    ];
    // Events sent while the stream was down or not yet registered are gone:
    // whenever it becomes live again, the loaded levels are read afresh.
    let conn = state.conn;
    this.offs.push(subscribe(() => {
      const was = conn;
      conn = state.conn;
      if (conn === 'live' && was !== 'live') this.reloadLoaded();
    }));
  }

  reloadLoaded() {
    for (const pid of [...this.kids.keys()]) this.load(pid).catch(() => {});
  }

  close() {
    this.offs.forEach((f) => f());
    this.listeners.clear();
  }

  subscribe(f) {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  changed() {
    this.version++;
    for (const f of this.listeners) f(this.version);
  }

  loaded(pid) {
    return this.kids.has(pid);
  }

  children(pid) {
    const ids = this.kids.get(pid);
    if (!ids) return null;
    return [...ids].map((id) => this.info.get(id)).filter(Boolean);
  }

  async load(pid) {
    const env = await call('term', 'lst', '', { ttype: pid });
    const set = new Set();
    for (const n of list(env.data)) {
      this.info.set(n.id, n);
      this.parent.set(n.id, pid);
      set.add(n.id);
    }
    // Children that vanished while the parent was closed go with their subtree.
    for (const old of this.kids.get(pid) || []) if (!set.has(old)) this.drop(old);
    this.kids.set(pid, set);
    this.changed();
  }

  // Reads the children of these nodes a few at a time, so that a level shows
  // the counts of its boards and cores before anyone opens them.
  async prefetch(ids, parallel = 4) {
    const todo = ids.filter((id) => !this.kids.has(id));
    const worker = async () => {
      while (todo.length) await this.load(todo.shift()).catch(() => {});
    };
    await Promise.all(Array.from({ length: Math.min(parallel, todo.length) }, worker));
  }

  drop(id) {
    for (const k of this.kids.get(id) || []) this.drop(k);
    this.kids.delete(id);
    const pid = this.parent.get(id);
    this.kids.get(pid)?.delete(id);
    this.info.delete(id);
    this.parent.delete(id);
  }

  apply(kind, e) {
    const n = e && e.data;
    if (!n || typeof n.id !== 'string') return;
    const pid = typeof e.pid === 'string' ? e.pid : '';
    if (kind === 'delete') {
      if (!this.info.has(n.id)) return;
      this.drop(n.id);
    } else if (this.info.has(n.id) || this.kids.has(pid)) {
      this.info.set(n.id, n);
      this.parent.set(n.id, pid);
      this.kids.get(pid)?.add(n.id);
    } else {
      return;
    }
    this.changed();
  }

  // Children of a loaded node by status: {total, byStatus: Map(code -> n)}.
  counts(id) {
    const kids = this.children(id);
    if (!kids) return null;
    const byStatus = new Map();
    for (const k of kids) byStatus.set(k.status, (byStatus.get(k.status) || 0) + 1);
    return { total: kids.length, byStatus };
  }
}
