// The share: files uploaded here are served to browsers and devices under
// /share/. Uploads go to the share's top directory, one file after another,
// each with its own progress; the listing walks the share's directories.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { shareFileSize, shareList, uploadFile } from '../api.js';
import { onReset } from '../events.js';
import { Dialog, ErrorLine, Pager, useAction } from '../ui.js';

const PAGE = 100;

// The entries directly in `dir` ('' is the share's top): the share answers a
// directory's whole walk and its plain files separately. The walk begins
// with the directory itself, which comes out empty (and is left out) except
// at the top, where it is the share's own path; below the top, paths keep a
// leading slash. Anything below a child makes that child a directory.
export async function listDir(dir) {
  const [answer, files] = await Promise.all([shareList('list_dir', dir), shareList('list_file', dir)]);
  const walk = dir ? answer : answer.slice(1);
  const clean = (p) => p.replace(/^\/+/, '').replace(/\/+$/, '');
  const fileSet = new Set(files.map(clean).filter(Boolean));
  const entries = new Map();
  for (const p of walk.map(clean)) {
    if (!p) continue;
    const parts = p.split('/');
    const name = parts[0];
    const isDir = parts.length > 1 || !fileSet.has(name);
    if (!entries.has(name) || isDir) entries.set(name, { name, dir: isDir });
  }
  for (const f of fileSet) if (!entries.has(f)) entries.set(f, { name: f, dir: false });
  return [...entries.values()].sort((a, b) => (b.dir - a.dir) || a.name.localeCompare(b.name));
}

const join = (dir, name) => (dir ? dir + '/' + name : name);
const shareUrl = (p) => '/share/' + p.split('/').map(encodeURIComponent).join('/');

export function formatSize(n) {
  if (n === undefined || n === null || Number.isNaN(n)) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i ? `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}` : `${n} B`;
}

function UploadRow({ job, onCancel }) {
  const pct = job.total ? Math.floor((job.loaded * 100) / job.total) : 0;
  return html`<li class="upload" data-name=${job.name} data-state=${job.state}>
    <span class="name">${job.name}</span>
    <span class="muted">${formatSize(job.size)}</span>
    ${job.state === 'sending' || job.state === 'waiting'
      ? html`<progress max="100" value=${pct} aria-label=${t('files.progressOf', job.name)}>${pct}%</progress>
          <span class="pct">${job.state === 'waiting' ? t('files.waiting') : pct + '%'}</span>
          <button type="button" class="small" onClick=${() => onCancel(job)}>${t('common.cancel')}</button>`
      : job.state === 'done'
        ? html`<span class="ok">${t('files.uploaded')}</span>`
        : html`<span class="error" role="alert">${job.error}</span>`}
  </li>`;
}

function ReplaceDialog({ names, onYes, onClose }) {
  return html`<${Dialog} title=${t('files.replaceTitle')} onClose=${onClose}>
    <p>${t('files.replaceText')}</p>
    <ul>${names.map((n) => html`<li class="mono">${n}</li>`)}</ul>
    <div class="buttons">
      <button type="button" class="primary" onClick=${onYes}>${t('files.replace')}</button>
      <button type="button" onClick=${onClose}>${t('common.cancel')}</button>
    </div>
  <//>`;
}

export function FilesPage({ params }) {
  const dir = (params.get('path') || '').replace(/^\/+|\/+$/g, '');
  const [entries, setEntries] = useState(null);
  const [sizes, setSizes] = useState({});
  const [page, setPage] = useState(1);
  const [jobs, setJobs] = useState([]);
  const [ask, setAsk] = useState(null);
  const [run, busy, error] = useAction();
  const xhrs = useRef(new Map());
  const cancelled = useRef(new Set());
  const input = useRef(null);
  const topNames = useRef(new Set());

  const reload = () =>
    run(async () => {
      const list = await listDir(dir);
      setEntries(list);
      if (!dir) topNames.current = new Set(list.filter((e) => !e.dir).map((e) => e.name));
    });

  useEffect(() => {
    setPage(1);
    setEntries(null);
    reload();
    // Nothing announces new files; a reset of the stream (korven restarted,
    // or the tab was away too long) reads them again like the other pages.
    return onReset(reload);
  }, [dir]);

  // Sizes of the files on screen, from the share itself.
  const shown = (entries || []).slice((page - 1) * PAGE, page * PAGE);
  useEffect(() => {
    let gone = false;
    const todo = shown.filter((e) => !e.dir && sizes[join(dir, e.name)] === undefined);
    (async () => {
      for (const e of todo) {
        if (gone) return;
        const p = join(dir, e.name);
        const n = await shareFileSize(shareUrl(p));
        if (!gone) setSizes((s) => ({ ...s, [p]: n }));
      }
    })();
    return () => { gone = true; };
  }, [entries, page]);

  const update = (id, patch) => setJobs((js) => js.map((j) => (j.id === id ? { ...j, ...patch } : j)));

  const start = async (files) => {
    const added = files.map((f) => ({
      id: Math.random().toString(36).slice(2), file: f, name: f.name, size: f.size, loaded: 0, total: f.size, state: 'waiting',
    }));
    setJobs((js) => [...js.filter((j) => j.state === 'sending' || j.state === 'waiting'), ...added]);
    for (const job of added) {
      if (cancelled.current.has(job.id)) continue;
      update(job.id, { state: 'sending' });
      try {
        await uploadFile(job.file, (loaded, total) => update(job.id, { loaded, total }),
          (xhr) => xhrs.current.set(job.id, xhr));
        update(job.id, { state: 'done', loaded: job.size });
        setSizes((s) => { const n = { ...s }; delete n[job.name]; return n; });
        if (!dir) reload();
      } catch (e) {
        update(job.id, { state: 'failed', error: e.message });
      } finally {
        xhrs.current.delete(job.id);
      }
    }
    if (dir) reload();
  };

  const pick = (fileList) => {
    const files = [...(fileList || [])];
    if (!files.length) return;
    const clash = files.map((f) => f.name).filter((n) => topNames.current.has(n));
    if (clash.length) setAsk({ files, names: clash });
    else start(files);
  };

  const cancel = (job) => {
    cancelled.current.add(job.id);
    const xhr = xhrs.current.get(job.id);
    if (xhr) xhr.abort();
    else update(job.id, { state: 'failed', error: t('files.cancelled') });
  };

  useEffect(() => () => xhrs.current.forEach((x) => x.abort()), []);

  const crumbs = dir ? dir.split('/') : [];
  const [over, setOver] = useState(false);

  return html`<section class="page">
    <div class="page-head">
      <h1>${t('nav.files')}</h1>
      <div class="buttons">
        <button type="button" onClick=${reload} disabled=${busy}>${t('common.refresh')}</button>
      </div>
    </div>
    <div class=${'card drop' + (over ? ' over' : '')} id="upload"
      onDragOver=${(e) => { e.preventDefault(); setOver(true); }}
      onDragLeave=${() => setOver(false)}
      onDrop=${(e) => { e.preventDefault(); setOver(false); pick(e.dataTransfer?.files); }}>
      <h2>${t('files.upload')}</h2>
      <p class="muted">${t('files.uploadHint')}</p>
      <input type="file" multiple id="upload-input" ref=${input} aria-label=${t('files.choose')}
        onChange=${(e) => { pick(e.target.files); e.target.value = ''; }} />
      ${jobs.length > 0 && html`<ul class="uploads" id="uploads" aria-live="polite">
        ${jobs.map((j) => html`<${UploadRow} key=${j.id} job=${j} onCancel=${cancel} />`)}
      </ul>`}
    </div>
    <nav class="crumbs" aria-label=${t('files.where')}>
      <a href="#/files">${t('files.top')}</a>
      ${crumbs.map((c, i) => html` / <a href=${'#/files?path=' + encodeURIComponent(crumbs.slice(0, i + 1).join('/'))}>${c}</a>`)}
    </nav>
    <${ErrorLine} error=${error} />
    <table class="grid" id="share-list">
      <thead><tr><th>${t('files.name')}</th><th>${t('files.size')}</th><th>${t('files.actions')}</th></tr></thead>
      <tbody>
        ${shown.map((e) => {
          const p = join(dir, e.name);
          return html`<tr key=${p} data-path=${p}>
            <td>${e.dir
              ? html`<a href=${'#/files?path=' + encodeURIComponent(p)}>${e.name}/</a>`
              : html`<span class="mono">${e.name}</span>`}</td>
            <td class="muted">${e.dir ? '' : formatSize(sizes[p])}</td>
            <td>${!e.dir && html`<a class="button small" href=${shareUrl(p)} download=${e.name}>${t('files.download')}</a>`}</td>
          </tr>`;
        })}
        ${entries && !entries.length && html`<tr><td colspan="3" class="muted">${t('files.empty')}</td></tr>`}
        ${!entries && html`<tr><td colspan="3" class="muted">${busy ? t('common.loading') : ''}</td></tr>`}
      </tbody>
    </table>
    ${entries && entries.length > PAGE && html`<${Pager} page=${page} limit=${PAGE} count=${entries.length} onPage=${setPage} />`}
    ${ask && html`<${ReplaceDialog} names=${ask.names} onClose=${() => setAsk(null)}
      onYes=${() => { const f = ask.files; setAsk(null); start(f); }} />`}
  </section>`;
}
