// Texts by key, one table per language; Chinese unless the user switched.
import zh from './messages/zh.js';
import en from './messages/en.js';
import { state } from './store.js';

const tables = { zh, en };

// t('key', a, b) fills {0}, {1}, ... A missing key shows itself, so a gap in
// a table is visible instead of silently blank.
export function t(key, ...args) {
  const text = tables[state.lang]?.[key] ?? tables.zh[key] ?? key;
  return args.length ? text.replace(/\{(\d+)\}/g, (m, i) => (args[i] ?? m)) : text;
}

export function languages() {
  return Object.keys(tables);
}
