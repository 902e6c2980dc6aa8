// The operators' device groups as a flat list for selects: [{id, name, depth}].
import { call, list } from './api.js';

export async function loadGroupTree() {
  const env = await call('term', 'tag', 'view');
  return list(env.data);
}

export function flattenGroups(trees, depth = 0, out = []) {
  for (const g of trees) {
    out.push({ id: g.id, name: g.name, depth });
    flattenGroups(list(g.childs), depth + 1, out);
  }
  return out;
}
