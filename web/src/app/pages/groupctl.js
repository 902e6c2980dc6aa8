// Group control: choose instances, begin a group for this login, then type
// text and keys that the server copies to every chosen instance, and end.
// The messages are those of lib/groupctl-messages.js.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { t } from '../i18n.js';
import { call, groupControlAddress } from '../api.js';
import { StatusBadge } from '../nodes.js';
import { ErrorLine, useAction } from '../ui.js';
import { HostPicker, InstanceName, useFleet } from '../lib/batch-hosts.js';
import { ANDROID_KEYS, androidKeyMessage, helloMessage, keyMessage, textMessages } from '../lib/groupctl-messages.js';

// The relay's one answer, to the first message of a connection.
const GREETING = '开始进入群控';

// Opens the group's WebSocket and sends the hello that attaches it.
function openSocket(addr, handlers) {
  return new Promise((resolve, reject) => {
    let sock;
    try {
      sock = new WebSocket(addr);
    } catch {
      reject(new Error(t('gc.wsFailed')));
      return;
    }
    let opened = false;
    sock.onopen = () => {
      opened = true;
      sock.send(helloMessage());
      resolve(sock);
    };
    sock.onmessage = (m) => handlers.onMessage(m.data);
    sock.onclose = () => (opened ? handlers.onClose(sock) : reject(new Error(t('gc.wsFailed'))));
  });
}

function KeyPad({ send }) {
  const onKeyDown = (e) => {
    // Tab keeps moving the focus, so the page stays usable from the keyboard.
    if (e.key === 'Tab' || e.isComposing) return;
    const m = keyMessage(e);
    if (!m) return;
    e.preventDefault();
    send(m);
  };
  return html`<div class="keypad">
    <div id="gc-keys" class="key-capture" tabindex="0" role="textbox" aria-multiline="false"
      aria-label=${t('gc.keyCapture')} onKeyDown=${onKeyDown}>${t('gc.keyCapture')}</div>
    <div class="buttons" role="group" aria-label=${t('gc.androidKeys')}>
      ${Object.keys(ANDROID_KEYS).map((k) => html`<button type="button" id=${'gc-key-' + k}
        onClick=${() => send(androidKeyMessage(k))}>${t('gc.key.' + k)}</button>`)}
    </div>
  </div>`;
}

export function GroupCtlPage() {
  const { model, hosts, error: fleetError } = useFleet();
  const [picked, setPicked] = useState(() => new Set());
  const [phase, setPhase] = useState('idle'); // idle | open | ended
  const [group, setGroup] = useState([]);
  const [greeted, setGreeted] = useState(false);
  const [sent, setSent] = useState(0);
  const [last, setLast] = useState('');
  const [text, setText] = useState('');
  const ws = useRef(null);
  const [run, busy, error, setError] = useAction();

  // Leaving the page ends the group, as the End button would.
  useEffect(() => () => {
    if (ws.current) {
      ws.current.close();
      ws.current = null;
      call('mctrl', 'do', 'end').catch(() => {});
    }
  }, []);

  const send = (messages) => {
    const sock = ws.current;
    if (!sock || sock.readyState !== WebSocket.OPEN) {
      setError(new Error(t('gc.notOpen')));
      return false;
    }
    for (const m of [].concat(messages)) sock.send(m);
    setSent((n) => n + [].concat(messages).length);
    setLast([].concat(messages).at(-1));
    return true;
  };

  const begin = () => run(async () => {
    if (!picked.size) throw new Error(t('gc.needInstances'));
    const ids = [...picked];
    await call('mctrl', 'do', 'begin', { ids });
    const addr = await groupControlAddress();
    if (!addr) throw new Error(t('gc.wsFailed'));
    setGreeted(false);
    setSent(0);
    setLast('');
    try {
      ws.current = await openSocket(addr, {
        onMessage: (data) => data === GREETING && setGreeted(true),
        onClose: (sock) => {
          if (ws.current !== sock) return;
          ws.current = null;
          setPhase('ended');
        },
      });
    } catch (e) {
      await call('mctrl', 'do', 'end').catch(() => {});
      throw e;
    }
    setGroup(ids);
    setPhase('open');
  });

  const end = () => run(async () => {
    const sock = ws.current;
    ws.current = null;
    sock?.close();
    await call('mctrl', 'do', 'end');
    setPhase('idle');
  });

  const sendText = (e) => {
    e.preventDefault();
    if (!text) return;
    if (send(textMessages(text))) setText('');
  };

  const open = phase === 'open';
  return html`<section class="page" id="groupctl-page" data-phase=${phase} data-greeted=${String(greeted)}>
    <div class="page-head"><h1>${t('nav.groupctl')}</h1>
      <div class="buttons">
        ${open
          ? html`<button type="button" class="danger" id="gc-end" disabled=${busy} onClick=${end}>${t('gc.end')}</button>`
          : html`<button type="button" class="primary" id="gc-begin" disabled=${busy} onClick=${begin}>
              ${t('gc.begin', picked.size)}</button>`}
      </div>
    </div>
    <${ErrorLine} error=${error} />
    ${phase === 'ended' && html`<p class="notice" role="status" id="gc-ended">${t('gc.ended')}</p>`}
    ${open && html`<div class="split">
      <section class="card grow" aria-live="polite">
        <h2>${t('gc.input')}</h2>
        <p class="muted" id="gc-state">${greeted ? t('gc.greeted') : t('gc.waiting')} · ${t('gc.sent', sent)}</p>
        <form id="gc-text-form" class="row-fields" onSubmit=${sendText}>
          <label class="field grow"><span>${t('gc.text')}</span>
            <input id="gc-text" value=${text} onInput=${(e) => setText(e.target.value)} autocomplete="off" /></label>
          <button type="submit" class="primary">${t('gc.sendText')}</button>
        </form>
        <${KeyPad} send=${send} />
        ${last && html`<p class="muted">${t('gc.last')} <code class="mono" id="gc-last">${last}</code></p>`}
      </section>
      <section class="card side-wide"><h2>${t('gc.members', group.length)}</h2>
        <ul class="inst-list" id="gc-members">${group.map((id) => {
          const n = model.info.get(id);
          return html`<li key=${id} data-id=${id}>${n
            ? html`<${InstanceName} node=${n} /> <span class="mono muted">${n.ip}</span> <${StatusBadge} code=${n.status} />`
            : html`<span class="muted">${t('batch.gone')}</span>`}</li>`;
        })}</ul>
      </section>
    </div>`}
    ${!open && html`<p class="muted">${t('gc.help')}</p>
      <${HostPicker} model=${model} hosts=${hosts} picked=${picked} onPick=${setPicked} mode="instances" error=${fleetError} />`}
  </section>`;
}
