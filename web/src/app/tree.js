// The part of the node tree the console has loaded, kept current by the
// node events ("create", "update", "delete" carry {data, pid}). Children are
// loaded per parent on demand; events for a known parent that was never
// loaded are ignored, since its children will be read when it opens. A
// parent the console has never seen (categories publish no events, so the
// first board of a new type arrives under one) is read instead: the top
// level again, which shows the new category, and the parent's own level.
//
// A large fleet sends many events a second: a change marks only the node and
// its parent (whose counts and order it may change), and the marks are handed
// to the rows watching them once per frame, so that a burst of events costs
// a few row renders instead of one render of the whole tree per event.
import { call, list } from './api.js';
import { onLive } from './events.js';
import { followNodes } from './node-feed.js';
import { isBoard } from './nodes.js';

export class TreeModel {
  constructor() {
    this.info = new Map(); // id -> BaseInfo
    this.parent = new Map(); // id -> parent id ('' for roots)
    this.kids = new Map(); // parent id -> Set of ids, only for loaded parents
    this.listeners = new Set();
    this.version = 0;
    this.watchers = new Map(); // id -> Set of functions, the rows on screen
    this.dirty = new Set(); // ids changed since the last frame
    this.flushing = null;
    this.open = new Set(); // ids whose children are shown
    this.reading = new Map(); // pid -> {events} of the read in flight
    // Events sent while the stream was down come with its resumption; those
    // it cannot bring (a reset, or before it was registered) are made up for
    // by reading the loaded levels afresh.
    this.off = followNodes({
      create: (e) => this.apply('create', e),
      update: (e) => this.apply('update', e),
      delete: (e) => this.apply('delete', e),
      reread: () => this.reloadLoaded(),
    });
    // An open level whose read failed (opened just as the network went
    // away) has nothing to show but an error: it is read when the stream is
    // back, even when the stream resumes.
    this.offLive = onLive(() => this.readAgain([...this.open].filter((id) => this.info.has(id) && !this.kids.has(id))));
  }

  // Every level read so far and every open one, also an open level whose
  // first read failed (a level opened just as the network went away has
  // nothing loaded to re-read, yet shows an error until read). A read that
  // fails (the stream may be back before the requests are) is tried again,
  // or the level would keep what it missed.
  reloadLoaded() {
    const open = [...this.open].filter((id) => this.info.has(id));
    this.readAgain(new Set([...this.kids.keys(), ...open]));
  }

  readAgain(pids) {
    const again = (pid, pause) => {
      if (this.closed || !(this.kids.has(pid) || this.open.has(pid))) return;
      this.load(pid).catch(() => {
        if (pause <= 16000) setTimeout(() => again(pid, pause * 2), pause);
      });
    };
    for (const pid of pids) again(pid, 1000);
  }

  close() {
    this.closed = true;
    this.off();
    this.offLive();
    this.listeners.clear();
    this.watchers.clear();
    this.flushing?.cancel();
  }

  // `f` runs once per frame in which node `id` or the set or state of its
  // children changed ('' is the top level).
  watch(id, f) {
    if (!this.watchers.has(id)) this.watchers.set(id, new Set());
    this.watchers.get(id).add(f);
    return () => {
      const set = this.watchers.get(id);
      set?.delete(f);
      if (set && !set.size) this.watchers.delete(id);
    };
  }

  touch(id) {
    this.dirty.add(id);
    if (this.flushing) return;
    // A frame, or a little later where none comes (a tab in the background).
    let frame = 0;
    const timer = setTimeout(() => this.flush(), 100);
    if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(() => this.flush());
    this.flushing = {
      cancel() {
        clearTimeout(timer);
        if (frame) cancelAnimationFrame(frame);
      },
    };
  }

  flush() {
    this.flushing?.cancel();
    this.flushing = null;
    const ids = [...this.dirty];
    this.dirty.clear();
    for (const id of ids) for (const f of [...(this.watchers.get(id) || [])]) f();
    this.version++;
    for (const f of [...this.listeners]) f(this.version);
  }

  isOpen(id) {
    return this.open.has(id);
  }

  toggle(id) {
    if (this.open.has(id)) this.open.delete(id);
    else this.open.add(id);
    this.touch(id);
  }

  subscribe(f) {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }


  loaded(pid) {
    return this.kids.has(pid);
  }

  children(pid) {
    const ids = this.kids.get(pid);
    if (!ids) return null;
    return [...ids].map((id) => this.info.get(id)).filter(Boolean);
  }

  // Reads the children of `pid`. The answer is the server's state when it
  // was asked: an answer overtaken by a later read of the same level is
  // dropped, and the events that arrived for the level while it was read
  // are applied again on top, since they may be newer than the answer.
  async load(pid) {
    const reading = { events: [] };
    this.reading.set(pid, reading);
    let env;
    try {
      env = await call('term', 'lst', '', { ttype: pid });
    } finally {
      if (this.reading.get(pid) === reading && !env) this.reading.delete(pid);
    }
    if (this.reading.get(pid) !== reading) return;
    this.reading.delete(pid);
    const set = new Set();
    const before = this.kids.get(pid);
    // The parent's row shows its children's count and states: it is drawn
    // again only when those may have changed, so that re-reading every level
    // after a reconnect costs only the rows that changed meanwhile.
    let changed = !before;
    for (const n of list(env.data)) {
      const old = this.info.get(n.id);
      if (!old || JSON.stringify(old) !== JSON.stringify(n)) {
        this.touch(n.id);
        changed = true;
      }
      if (before && !before.has(n.id)) changed = true;
      this.info.set(n.id, n);
      this.parent.set(n.id, pid);
      set.add(n.id);
    }
    // Children that vanished while the parent was closed go with their subtree.
    for (const old of before || []) if (!set.has(old)) this.drop(old);
    this.kids.set(pid, set);
    if (changed) this.touch(pid);
    for (const [kind, e] of reading.events) this.apply(kind, e);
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
    this.open.delete(id);
    this.touch(pid ?? '');
  }

  apply(kind, e) {
    const n = e && e.data;
    if (!n || typeof n.id !== 'string') return;
    const pid = typeof e.pid === 'string' ? e.pid : '';
    for (const p of new Set([pid, this.parent.get(n.id)])) this.reading.get(p)?.events.push([kind, e]);
    if (kind === 'delete') {
      if (!this.info.has(n.id)) return;
      this.drop(n.id);
    } else if (pid && isBoard(n) && !this.info.has(pid) && !this.kids.has(pid) && !this.info.has(n.id)) {
      this.readUnknownParent(pid);
    } else if (this.info.has(n.id) || this.kids.has(pid)) {
      const was = this.parent.get(n.id);
      if (was !== undefined && was !== pid) {
        this.kids.get(was)?.delete(n.id);
        this.touch(was);
      }
      this.info.set(n.id, n);
      this.parent.set(n.id, pid);
      this.kids.get(pid)?.add(n.id);
      this.touch(n.id);
      this.touch(pid);
    }
  }

  // Reads the levels that show a board's parent first named by an event.
  // A board's parent is a category at the top level (unlike an instance's
  // core, which is merely unread while its board is closed), so the top
  // level is read again when it was read before. Once per parent while in
  // flight: a burst of events under one new category reads once.
  readUnknownParent(pid) {
    this.unknown ??= new Set();
    if (this.unknown.has(pid)) return;
    this.unknown.add(pid);
    const done = () => this.unknown.delete(pid);
    const top = this.kids.has('') ? this.load('') : Promise.resolve();
    top.then(() => this.load(pid)).then(done, done);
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
