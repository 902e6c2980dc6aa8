// Pages that most logins never open are fetched on their first visit, which
// keeps the first load small; the shell shows a loading line meanwhile.
import { useEffect, useState } from 'preact/hooks';
import { html } from './html.js';
import { t } from './i18n.js';

export function lazyPage(load, name) {
  let loaded = null;
  return function LazyPage(props) {
    const [Page, setPage] = useState(() => loaded);
    const [error, setError] = useState(null);
    useEffect(() => {
      if (Page) return;
      load().then((m) => {
        loaded = m[name];
        setPage(() => loaded);
      }, setError);
    }, []);
    if (error) return html`<p class="error page" role="alert">${t('api.unreachable')}</p>`;
    if (!Page) return html`<p class="muted page">${t('common.loading')}</p>`;
    return html`<${Page} ...${props} />`;
  };
}
