// Device search: one family at a time, optionally by a text in one field and
// within one group, a page at a time. Found devices can be put into a group
// or taken out of the group being searched.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, list, randToken } from '../api.js';
import { patchRow, useNodeFeed } from '../node-feed.js';
import { SEARCH_FAMILIES, SEARCH_FIELDS, StatusBadge, kindText } from '../nodes.js';
import { flattenGroups, loadGroupTree } from '../groups.js';
import { ErrorLine, Field, Pager, useAction } from '../ui.js';

const LIMITS = [10, 20, 50, 100];

export function GroupSelect({ groups, value, onChange, name, empty }) {
  return html`<select name=${name} value=${value} onChange=${(e) => onChange(e.target.value)}>
    <option value="">${empty}</option>
    ${groups.map((g) => html`<option value=${g.id}>${'\u00a0\u00a0'.repeat(g.depth)}${g.name}</option>`)}
  </select>`;
}

export function SearchPage({ params }) {
  const [q, setQ] = useState(() => ({
    ttype: params.get('ttype') || 'android',
    stype: 'name',
    val: '',
    tag: params.get('tag') || '',
    limit: 20,
  }));
  const [page, setPage] = useState(1);
  const [rand, setRand] = useState(randToken);
  const [result, setResult] = useState({ count: 0, rows: [] });
  const [groups, setGroups] = useState([]);
  const [picked, setPicked] = useState(() => new Set());
  const [target, setTarget] = useState('');
  const [run, busy, error] = useAction();
  const [act, actBusy, actError] = useAction();
  const [searched, setSearched] = useState(false);

  // Only the latest search's answer is shown: the page's own first search
  // may answer after one the user started since.
  const latest = useRef(0);
  const search = (p = page, r = rand) => {
    const mine = ++latest.current;
    return run(async () => {
      const env = await call('term', 'search', '', { ...q, page: p, rand: r });
      if (mine !== latest.current) return;
      setResult({ count: env.count || 0, rows: list(env.data) });
      setSearched(true);
    });
  };

  useEffect(() => {
    run(async () => setGroups(flattenGroups(await loadGroupTree())));
    search(1, rand);
  }, []);

  // The server caches a search per token: seeing changes takes a new one.
  const searchAfresh = (p = page) => {
    const r = randToken();
    setRand(r);
    return search(p, r);
  };

  // Statuses and names of the rows on screen follow the events; when the
  // stream could not bring what it missed, the page on screen is searched
  // again.
  useNodeFeed({
    failed: () => Boolean(error),
    update: (e) => setResult((r) => {
      const rows = patchRow(r.rows, e.data);
      return rows === r.rows ? r : { ...r, rows };
    }),
    reread: () => searchAfresh(),
  });

  const submit = (e) => {
    e.preventDefault();
    setPage(1);
    setPicked(new Set());
    searchAfresh(1);
  };
  const goto = (p) => {
    setPage(p);
    search(p, rand);
  };
  const set = (k) => (e) => setQ({ ...q, [k]: k === 'limit' ? Number(e.target.value) : e.target.value });
  const toggle = (id) => {
    const next = new Set(picked);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setPicked(next);
  };
  const allOnPage = result.rows.length > 0 && result.rows.every((r) => picked.has(r.id));
  const toggleAll = () => setPicked(allOnPage ? new Set() : new Set(result.rows.map((r) => r.id)));

  const groupAction = (a, gid) =>
    act(async () => {
      await call('term', 'tag', a, { gid, ids: [...picked] });
      setPicked(new Set());
      await searchAfresh();
    });

  return html`<section class="page">
    <h1>${t('nav.search')}</h1>
    <form class="filters card" onSubmit=${submit} id="search-form">
      <${Field} label=${t('search.family')}>
        <select name="ttype" value=${q.ttype} onChange=${set('ttype')}>
          ${SEARCH_FAMILIES.map((f) => html`<option value=${f}>${t('ttype.' + f)}</option>`)}
        </select>
      <//>
      <${Field} label=${t('search.field')}>
        <select name="stype" value=${q.stype} onChange=${set('stype')}>
          ${SEARCH_FIELDS.map((f) => html`<option value=${f}>${t('field.' + f)}</option>`)}
        </select>
      <//>
      <${Field} label=${t('search.text')}>
        <input name="val" type="search" value=${q.val} onInput=${set('val')} />
      <//>
      <${Field} label=${t('search.group')}>
        <${GroupSelect} name="tag" groups=${groups} value=${q.tag} onChange=${(v) => setQ({ ...q, tag: v })}
          empty=${t('search.anyGroup')} />
      <//>
      <${Field} label=${t('search.limit')}>
        <select name="limit" value=${q.limit} onChange=${set('limit')}>
          ${LIMITS.map((n) => html`<option value=${n}>${n}</option>`)}
        </select>
      <//>
      <button type="submit" class="primary" disabled=${busy}>${t('search.submit')}</button>
    </form>
    <${ErrorLine} error=${error} />
    <div class="toolbar">
      <span id="search-count">${t('search.count', result.count)}</span>
      <span class="grow"></span>
      <span>${t('search.picked', picked.size)}</span>
      <${GroupSelect} name="target" groups=${groups} value=${target} onChange=${setTarget} empty=${t('search.pickGroup')} />
      <button type="button" disabled=${!picked.size || !target || actBusy} onClick=${() => groupAction('addto', target)}>${t('search.addTo')}</button>
      ${q.tag && html`<button type="button" disabled=${!picked.size || actBusy} onClick=${() => groupAction('delfrom', q.tag)}>${t('search.removeFrom')}</button>`}
    </div>
    <${ErrorLine} error=${actError} />
    <table class="grid" id="search-results">
      <thead><tr>
        <th><input type="checkbox" aria-label=${t('search.pickAll')} checked=${allOnPage} onChange=${toggleAll} /></th>
        <th>${t('field.name')}</th><th>${t('search.kind')}</th><th>${t('field.ip')}</th>
        <th>${t('search.status')}</th><th>${t('field.desc')}</th><th>${t('search.carrier')}</th>
      </tr></thead>
      <tbody>
        ${result.rows.map((n) => html`<tr key=${n.id} data-id=${n.id}>
          <td><input type="checkbox" aria-label=${n.name} checked=${picked.has(n.id)} onChange=${() => toggle(n.id)} /></td>
          <td>${n.name}</td><td>${kindText(n.type)}</td><td class="mono">${n.ip}</td>
          <td><${StatusBadge} code=${n.status} /></td><td>${n.desc}</td><td class="mono">${n.hip}</td>
        </tr>`)}
        ${searched && !result.rows.length && html`<tr><td colspan="7" class="muted">${t('search.none')}</td></tr>`}
      </tbody>
    </table>
    <${Pager} page=${page} limit=${q.limit} count=${result.count} onPage=${goto} />
  </section>`;
}
