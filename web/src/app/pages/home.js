import { html } from '../html.js';
import { t } from '../i18n.js';
import { ACC_TYPE_ADMIN, ACC_TYPE_OPERATION, useStore } from '../store.js';

export function HomePage() {
  const s = useStore();
  const ops = s.session.type === ACC_TYPE_ADMIN || s.session.type === ACC_TYPE_OPERATION;
  return html`<section class="page">
    <h1>${t('home.welcome', s.session.adminname)}</h1>
    <p class="muted">${t('home.lastLogin', s.session.login_time)}</p>
    ${ops
      ? html`<ul class="links">
          <li><a href="#/devices">${t('nav.devices')}</a> — ${t('home.devices')}</li>
          <li><a href="#/search">${t('nav.search')}</a> — ${t('home.search')}</li>
          <li><a href="#/groups">${t('nav.groups')}</a> — ${t('home.groups')}</li>
          <li><a href="#/files">${t('nav.files')}</a> — ${t('home.files')}</li>
          <li><a href="#/system">${t('nav.system')}</a> — ${t('home.system')}</li>
          ${s.session.type === ACC_TYPE_ADMIN &&
          html`<li><a href="#/accounts">${t('nav.accounts')}</a> — ${t('home.accounts')}</li>`}
        </ul>`
      : html`<ul class="links"><li><a href="#/mine">${t('nav.mine')}</a> — ${t('home.mine')}</li></ul>`}
  </section>`;
}
