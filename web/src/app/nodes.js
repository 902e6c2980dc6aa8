// How the console names node kinds and statuses. Every status code the server
// can send has its own text and colour class; an unknown code still shows.
import { html } from './html.js';
import { t } from './i18n.js';

export const KIND_MASK = 0x00ff;
export const FAMILY_MASK = 0x0f00;
export const KIND = { NONE: 0, TAG: 1, CLUSTER: 2, SINGLE: 3, ANDROID: 4, CLUSTER_CORE: 5 };

export const STATUSES = [-1, 0, 1, 2, 3, 4, 5, 6, 7, 8];

export function statusText(code) {
  return STATUSES.includes(code) ? t(`status.${code}`) : t('status.unknown', code);
}

export function StatusBadge({ code }) {
  const cls = STATUSES.includes(code) ? `st st-${code < 0 ? 'm1' : code}` : 'st';
  return html`<span class=${cls} data-status=${code}>${statusText(code)}</span>`;
}

export function kindOf(type) {
  return type & KIND_MASK;
}

export function kindText(type) {
  const k = kindOf(type);
  if (k === KIND.NONE) return t(`family.${(type & FAMILY_MASK).toString(16)}`);
  return t(`kind.${k}`);
}

// Boards an operator may add, as the type texts the server understands.
export const BOARD_TYPES = ['z36', 'single', 'coreboard'];

// Families for search, by the type text that selects each.
export const SEARCH_FAMILIES = ['cluster', 'coreboard', 'android'];
export const SEARCH_FIELDS = ['name', 'ip', 'desc'];

// What an operator added (cluster and single boards, and boards of a bare
// family); only those are renamed or removed from the tree.
export function isBoard(info) {
  const k = kindOf(info.type);
  return k === KIND.CLUSTER || k === KIND.SINGLE || (k === KIND.NONE && (info.type & 0x2000) !== 0);
}
