// Instance batches: create instances on chosen cores and single boards, or
// move chosen instances to another Android image, with the images that the
// version service announces. The server only accepts the batch; its progress
// shows here live as the hosts turn busy and back and the instances appear.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, list } from '../api.js';
import { StatusBadge } from '../nodes.js';
import { ErrorLine, Field, useAction } from '../ui.js';
import { HostPicker, ImageChoice, InstanceName, hostLabel, instancesOf, useFleet } from '../lib/batch-hosts.js';

// A name prefix becomes one segment of the device's path.
const PREFIX = /^[A-Za-z0-9_.-]{1,32}$/;
const MAX_NUM = 100;

export function useImages() {
  const [images, setImages] = useState([]);
  const [run, busy, error] = useAction();
  useEffect(() => {
    run(async () => setImages(list((await call('system', 'android_img')).data).filter((i) => i && i.image)));
  }, []);
  return { images, busy, error };
}

// What a sent batch did so far, from the live tree.
function Progress({ model, hosts, sent }) {
  if (sent.act === 'create') {
    return html`<ul class="progress" id="batch-progress">
      ${sent.ids.map((id) => {
        const h = hosts.find((x) => x.node.id === id);
        if (!h) return html`<li key=${id} class="muted">${t('batch.gone')}</li>`;
        const kids = instancesOf(model, id);
        const fresh = kids.filter((k) => !sent.before.get(id)?.has(k.id));
        return html`<li key=${id} data-id=${id} data-new=${fresh.length}>
          <strong>${hostLabel(h)}</strong> <span class="mono muted">${h.node.ip}</span> <${StatusBadge} code=${h.node.status} />${' '}
          <span class="muted">${t('batch.newCount', fresh.length)}</span>
          ${fresh.length > 0 && html`<ul class="inst-list">${fresh.map((k) => html`<li key=${k.id} class="new-instance" data-id=${k.id}>
            <${InstanceName} node=${k} /> <span class="mono muted">${k.ip}</span> <${StatusBadge} code=${k.status} /></li>`)}</ul>`}
        </li>`;
      })}
    </ul>`;
  }
  return html`<ul class="progress" id="batch-progress">
    ${sent.ids.map((id) => {
      const n = model.info.get(id);
      return html`<li key=${id} data-id=${id}>${n
        ? html`<${InstanceName} node=${n} /> <span class="mono muted">${n.ip}</span> <${StatusBadge} code=${n.status} />`
        : html`<span class="muted">${t('batch.gone')}</span>`}</li>`;
    })}
  </ul>`;
}

export function BatchPage({ params }) {
  const { model, hosts, error: fleetError } = useFleet();
  const { images, error: imageError } = useImages();
  // The tab is part of the address, so that it can be linked and survives a reload.
  const wanted = params?.get('act') === 'update' ? 'update' : 'create';
  const [mode, setMode] = useState(wanted);
  const [image, setImage] = useState('');
  const [picked, setPicked] = useState(() => new Set());
  const [num, setNum] = useState('1');
  const [prefix, setPrefix] = useState('android');
  const [force, setForce] = useState(false);
  const [sent, setSent] = useState(null);
  const [run, busy, error, setError] = useAction();

  useEffect(() => {
    if (!image && images.length) setImage(images[0].image);
  }, [images]);

  const switchMode = (m) => {
    if (m === mode) return;
    setMode(m);
    setPicked(new Set());
    setSent(null);
    setError(null);
  };

  // The shell keeps this page when only the query changes.
  useEffect(() => switchMode(wanted), [wanted]);

  const submit = (e) => {
    e.preventDefault();
    const n = Number(num);
    if (!picked.size) return setError(new Error(t(mode === 'create' ? 'batch.needHosts' : 'batch.needInstances')));
    if (!image) return setError(new Error(t('batch.needImage')));
    if (mode === 'create' && !(Number.isInteger(n) && n >= 1 && n <= MAX_NUM)) {
      return setError(new Error(t('batch.badNum', MAX_NUM)));
    }
    if (mode === 'create' && !PREFIX.test(prefix)) return setError(new Error(t('batch.badPrefix')));
    run(async () => {
      const ids = [...picked];
      const args = mode === 'create'
        ? { path: { num: String(n), pre_name: prefix, force: force ? '1' : '0' }, query: { image_addr: image }, body: {} }
        : { path: {}, query: { image_addr: image }, body: {} };
      // The hosts' levels are read first, so that the instances the batch
      // adds arrive as events for a loaded level and show up below.
      if (mode === 'create') await Promise.all(ids.map((id) => (model.loaded(id) ? null : model.load(id))));
      const before = new Map(ids.map((id) => [id, new Set(instancesOf(model, id).map((k) => k.id))]));
      await call('device', 'android', mode, { ids, args });
      setSent({ act: mode, ids, image, before });
    });
  };

  return html`<section class="page" id="batch-page">
    <div class="page-head"><h1>${t('nav.batch')}</h1></div>
    <div class="tabs" role="tablist" aria-label=${t('nav.batch')}>
      ${['create', 'update'].map((m) => html`<button type="button" role="tab" id=${'tab-' + m}
        aria-selected=${String(mode === m)} class=${mode === m ? 'current' : ''}
        onClick=${() => { location.hash = '#/batch?act=' + m; }}>${t('batch.' + m)}</button>`)}
    </div>
    <p class="muted">${t(mode === 'create' ? 'batch.createHelp' : 'batch.updateHelp')}</p>
    <form id="batch-form" class="card" onSubmit=${submit}>
      <${ImageChoice} images=${images} value=${image} onChange=${setImage} />
      <${ErrorLine} error=${imageError} />
      ${mode === 'create' && html`<div class="row-fields">
        <${Field} label=${t('batch.num')}>
          <input name="num" type="number" min="1" max=${MAX_NUM} required value=${num} onInput=${(e) => setNum(e.target.value)} />
        <//>
        <${Field} label=${t('batch.prefix')}>
          <input name="pre_name" required pattern="[A-Za-z0-9_.\\-]{1,32}" value=${prefix} onInput=${(e) => setPrefix(e.target.value)} />
        <//>
        <label class="check force"><input type="checkbox" name="force" checked=${force}
          onChange=${(e) => setForce(e.target.checked)} /><span>${t('batch.force')}</span></label>
      </div>`}
      <h2>${t(mode === 'create' ? 'batch.chooseHosts' : 'batch.chooseInstances')}</h2>
      <${HostPicker} model=${model} hosts=${hosts} picked=${picked} onPick=${setPicked}
        mode=${mode === 'create' ? 'hosts' : 'instances'} error=${fleetError} />
      <${ErrorLine} error=${error} />
      <div class="buttons">
        <button type="submit" class="primary" id="batch-submit" disabled=${busy}>
          ${t(mode === 'create' ? 'batch.submitCreate' : 'batch.submitUpdate', picked.size)}</button>
      </div>
    </form>
    ${sent && html`<section class="card sent" aria-live="polite">
      <h2>${t('batch.sent')}</h2>
      <p class="muted">${t(sent.act === 'create' ? 'batch.sentCreate' : 'batch.sentUpdate', sent.image)}</p>
      <${Progress} model=${model} hosts=${hosts} sent=${sent} />
    </section>`}
  </section>`;
}
