// A console user's own view: the instances granted to it that can be used
// now, sorted into groups of its own, renamed and annotated. The list follows
// the node feed: a withdrawn grant ("expire") drops the instance, a changed
// instance ("update") is redrawn, and one that became unusable disappears;
// after the stream was down, the list and the groups are read again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, list } from '../api.js';
import { patchRow, useNodeFeed } from '../node-feed.js';
import { StatusBadge } from '../nodes.js';
import { Dialog, ErrorLine, Field, FormEnd, TextDialog, useAction } from '../ui.js';

// The group every grant enters; the server keeps it, so it is neither renamed
// nor removed from here.
const ALL = 'ALL';
// Statuses in which an instance is usable (the server lists no others).
const HEALTHY = [1, 3, 4];

function flatten(refs, depth = 0, out = []) {
  for (const g of list(refs)) {
    out.push({ id: g.id, name: g.name, nodes: list(g.nodes), depth });
    flatten(g.childs, depth + 1, out);
  }
  return out;
}

function groupName(g) {
  return g.id === ALL ? t('mine.all') : g.name;
}

function MoveDialog({ node, groups, onClose, onDone }) {
  const own = groups.filter((g) => g.id !== ALL);
  const [gid, setGid] = useState(own[0]?.id || '');
  const [run, busy, error] = useAction();
  const submit = (e) => {
    e.preventDefault();
    run(async () => {
      await call('console', 'term', 'addto', { gid, ids: [node.id] });
      onDone();
      onClose();
    });
  };
  return html`<${Dialog} title=${t('mine.addToTitle', node.name)} onClose=${onClose}>
    <form onSubmit=${submit} id="add-to-group">
      ${own.length
        ? html`<${Field} label=${t('mine.group')}>
            <select name="gid" value=${gid} onChange=${(e) => setGid(e.target.value)}>
              ${own.map((g) => html`<option value=${g.id}>${'\u00a0'.repeat(g.depth * 2)}${g.name}</option>`)}
            </select>
          <//>`
        : html`<p class="muted">${t('mine.noGroups')}</p>`}
      <${FormEnd} error=${error} busy=${busy || !own.length} onClose=${onClose} />
    </form>
  <//>`;
}

export function MinePage() {
  const [groups, setGroups] = useState([]);
  const held = useRef(groups);
  held.current = groups;
  const [gid, setGid] = useState(ALL);
  const [rows, setRows] = useState(null);
  const [dialog, setDialog] = useState(null);
  const [run, , error] = useAction();

  const loadGroups = () => run(async () => setGroups(flatten((await call('console', 'tag', 'view')).data)));
  const loadRows = (g = gid) =>
    run(async () => setRows(list((await call('console', 'lst', '', { gid: g === ALL ? '' : g })).data)));

  useEffect(() => { loadGroups(); }, []);
  useEffect(() => { loadRows(gid); }, [gid]);

  const reread = () => { loadRows(); loadGroups(); };
  useNodeFeed({
    failed: () => Boolean(error),
    // A withdrawn or removed instance also leaves the groups, whose counts
    // the server keeps.
    expire: reread,
    update: ({ data: d }) => setRows((rs) => {
      const next = patchRow(rs, d);
      return next !== rs && !HEALTHY.includes(d.status) ? rs.filter((n) => n.id !== d.id) : next;
    }),
    delete: ({ data: d }) => {
      setRows((rs) => (rs && d?.id ? rs.filter((n) => n.id !== d.id) : rs));
      // An administrator's stream names every node that goes: only one of
      // the groups' members changes their counts.
      if (d?.id && held.current.some((g) => g.nodes.includes(d.id))) loadGroups();
    },
    reread,
  });

  const current = groups.find((g) => g.id === gid);
  const close = () => setDialog(null);
  const replaceRow = (n) => setRows((rs) => patchRow(list(rs), n));

  const openAddGroup = () => setDialog(html`<${TextDialog} title=${t('mine.newGroup')} id="add-group"
    label=${t('mine.groupName')} name="gname" required onClose=${close}
    onSave=${async (gname) => {
      await call('console', 'tag', 'add', { gname, pgid: gid === ALL ? '' : gid });
      await loadGroups();
    }} />`);
  const openRenameGroup = () => setDialog(html`<${TextDialog} title=${t('mine.renameGroup')} id="rename-group"
    label=${t('mine.groupName')} name="gname" required value=${current.name} onClose=${close}
    onSave=${async (gname) => {
      await call('console', 'tag', 'edit', { gid, gname });
      await loadGroups();
    }} />`);
  const deleteGroup = () => run(async () => {
    if (!confirm(t('mine.deleteGroupAsk', current.name))) return;
    await call('console', 'tag', 'del', { gid });
    setGid(ALL);
    await loadGroups();
  });
  const rename = (n) => setDialog(html`<${TextDialog} title=${t('mine.renameTitle', n.name)} id="rename-instance"
    label=${t('mine.name')} name="name" value=${n.name} onClose=${close}
    onSave=${async (name) => replaceRow((await call('console', 'term', 'editname', { id: n.id, name })).data)} />`);
  const remark = (n) => setDialog(html`<${TextDialog} title=${t('mine.remarkTitle', n.name)} id="remark-instance"
    label=${t('mine.remark')} name="remark" value=${n.desc} onClose=${close}
    onSave=${async (text) => replaceRow((await call('console', 'term', 'editremark', { id: n.id, remark: text })).data)} />`);
  const addTo = (n) => setDialog(html`<${MoveDialog} node=${n} groups=${groups} onClose=${close} onDone=${loadGroups} />`);
  const takeOut = (n) => run(async () => {
    await call('console', 'term', 'delfrom', { gid, ids: [n.id] });
    await loadGroups();
    await loadRows();
  });

  return html`<section class="page">
    <h1>${t('mine.title')}</h1>
    <${ErrorLine} error=${error} />
    <div class="split">
      <nav class="card side" aria-label=${t('mine.groups')} id="my-groups">
        <h2>${t('mine.groups')}</h2>
        <ul class="group-list">
          ${groups.map((g) => html`<li key=${g.id} style=${`padding-left:${g.depth}em`}>
            <button type="button" class=${g.id === gid ? 'ghost current' : 'ghost'} data-gid=${g.id}
              aria-pressed=${g.id === gid} onClick=${() => setGid(g.id)}>${groupName(g)}
              <span class="muted">(${g.nodes.length})</span></button></li>`)}
        </ul>
        <div class="buttons">
          <button type="button" id="add-group-open" onClick=${openAddGroup}>${t('mine.newGroup')}</button>
          ${current && gid !== ALL && html`
            <button type="button" onClick=${openRenameGroup}>${t('mine.renameGroup')}</button>
            <button type="button" onClick=${deleteGroup}>${t('mine.deleteGroup')}</button>`}
        </div>
      </nav>
      <div class="card grow">
        <h2>${current ? groupName(current) : t('mine.all')}</h2>
        ${rows && !rows.length && html`<p class="muted" id="mine-empty">${t('mine.none')}</p>`}
        ${rows && rows.length > 0 && html`<table class="grid" id="mine">
          <thead><tr><th>${t('mine.name')}</th><th>${t('mine.ip')}</th><th>${t('mine.status')}</th>
            <th>${t('mine.remark')}</th><th></th></tr></thead>
          <tbody>
            ${rows.map((n) => html`<tr key=${n.id} data-id=${n.id}>
              <td class="name">${n.name}</td><td class="mono">${n.ip}</td>
              <td><${StatusBadge} code=${n.status} /></td><td class="remark">${n.desc}</td>
              <td><div class="actions">
                <button type="button" class="small" onClick=${() => rename(n)}>${t('mine.rename')}</button>
                <button type="button" class="small" onClick=${() => remark(n)}>${t('mine.editRemark')}</button>
                ${gid === ALL
                  ? html`<button type="button" class="small" onClick=${() => addTo(n)}>${t('mine.addTo')}</button>`
                  : html`<button type="button" class="small" onClick=${() => takeOut(n)}>${t('mine.takeOut')}</button>`}
              </div></td></tr>`)}
          </tbody></table>`}
      </div>
    </div>
    ${dialog}
  </section>`;
}
