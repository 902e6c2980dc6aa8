// The operators' device groups: a tree of names; members are found through
// the search page with the group as filter.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, list } from '../api.js';
import { loadGroupTree } from '../groups.js';
import { ErrorLine, TextDialog, useAction } from '../ui.js';

function NameDialog({ title, initial, onSave, onClose }) {
  return html`<${TextDialog} title=${title} id="group-form" label=${t('groups.name')} name="gname" required
    value=${initial} onSave=${onSave} onClose=${onClose} />`;
}

function GroupItem({ g, onAction }) {
  return html`<li data-id=${g.id}>
    <div class="row">
      <span class="name">${g.name}</span>
      <span class="actions">
        <a class="button small" href=${'#/search?tag=' + encodeURIComponent(g.id)}>${t('groups.members')}</a>
        <button type="button" class="small" onClick=${() => onAction('sub', g)}>${t('groups.addSub')}</button>
        <button type="button" class="small" onClick=${() => onAction('edit', g)}>${t('groups.rename')}</button>
        <button type="button" class="small danger" onClick=${() => onAction('del', g)}>${t('common.delete')}</button>
      </span>
    </div>
    ${list(g.childs).length > 0 && html`<ul class="groups">${list(g.childs).map((c) => html`<${GroupItem} key=${c.id} g=${c} onAction=${onAction} />`)}</ul>`}
  </li>`;
}

export function GroupsPage() {
  const [trees, setTrees] = useState([]);
  const [dialog, setDialog] = useState(null);
  const [run, busy, error] = useAction();
  const reload = () => run(async () => setTrees(await loadGroupTree()));
  useEffect(() => { reload(); }, []);
  const close = () => setDialog(null);
  const onAction = (kind, g) => setDialog({ kind, g });

  const saveNew = (pgid) => async (gname) => { await call('term', 'tag', 'add', { pgid, gname }); reload(); };
  const saveName = (gid) => async (gname) => { await call('term', 'tag', 'edit', { gid, gname }); reload(); };

  return html`<section class="page">
    <div class="page-head">
      <h1>${t('nav.groups')}</h1>
      <button type="button" class="primary" id="add-group" onClick=${() => setDialog({ kind: 'new' })}>${t('groups.add')}</button>
    </div>
    <${ErrorLine} error=${error} />
    ${!busy && !trees.length && html`<p class="muted">${t('groups.none')}</p>`}
    <ul class="groups" id="group-tree">${trees.map((g) => html`<${GroupItem} key=${g.id} g=${g} onAction=${onAction} />`)}</ul>
    ${dialog?.kind === 'new' && html`<${NameDialog} title=${t('groups.add')} onSave=${saveNew('')} onClose=${close} />`}
    ${dialog?.kind === 'sub' && html`<${NameDialog} title=${t('groups.addSubOf', dialog.g.name)} onSave=${saveNew(dialog.g.id)} onClose=${close} />`}
    ${dialog?.kind === 'edit' && html`<${NameDialog} title=${t('groups.rename')} initial=${dialog.g.name} onSave=${saveName(dialog.g.id)} onClose=${close} />`}
    ${dialog?.kind === 'del' && html`<${Dialog} title=${t('groups.delTitle')} onClose=${close}>
      <p>${t('groups.delText', dialog.g.name)}</p>
      <div class="buttons">
        <button type="button" class="danger" onClick=${() => run(async () => { await call('term', 'tag', 'del', { gid: dialog.g.id }); close(); await setTrees(await loadGroupTree()); })}>${t('common.delete')}</button>
        <button type="button" onClick=${close}>${t('common.cancel')}</button>
      </div>
    <//>`}
  </section>`;
}
