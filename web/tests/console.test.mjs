// The console user's own view against the real korven: an administrator
// creates the user and grants it two of three instances through the API; the
// user sees exactly those, renames one, sorts one into a group of its own,
// and loses one live when the grant is revoked.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEVSIM_KORVEN_ENV, Devsim, Korven, apiLogin, launchBrowser, login, newPage, screenshot, waitFor,
} from './harness.mjs';

let korven;
let sim;
let browser;
let page;
let admin;
let instances;
let id0;
let id1;
let id2;

const rowIds = () => page.$$eval('#mine tbody tr[data-id]', (rs) => rs.map((r) => r.dataset.id).sort());
const row = (id) => page.locator(`#mine tr[data-id="${id}"]`);

before(async () => {
  sim = new Devsim({ singles: 1, instances: 3 });
  const fleet = await sim.ready();
  korven = new Korven({ ...DEVSIM_KORVEN_ENV, KORVEN_INIT_ADMIN_PWD: 'web-admin' });
  await korven.start();
  admin = await apiLogin(korven, 'admin', 'web-admin');
  // The board is added as an operator would; its check brings the instances.
  const board = await korven.api({ c: 'term', a: 'info', act: 'add', ttype: 'single', ip: fleet.singles[0].ip, name: 'board1', token: admin });
  assert.equal(board.code, 200, JSON.stringify(board));
  instances = await waitFor('three running instances', async () => {
    const found = await korven.api({ c: 'term', a: 'search', ttype: 'android', rand: String(Date.now()), token: admin });
    return found.count === 3 && found.data.every((n) => n.status === 3) && found.data.sort((a, b) => a.index - b.index);
  }, 90000);
  [id0, id1, id2] = instances.map((n) => n.id);
  const added = await korven.api({
    c: 'admin', a: 'info', act: 'add', admin_type: '3', adminname: 'bob', password: 'bob-pass-1', realname: '', status: '1', token: admin,
  });
  assert.equal(added.code, 200, JSON.stringify(added));
  const granted = await korven.api({
    c: 'admin', a: 'perm', act: 'add', uname: 'bob', ptype: 'android', ids: JSON.stringify([id0, id1]),
    expireat: '0', ttime: '0', token: admin,
  });
  assert.equal(granted.code, 200, JSON.stringify(granted));
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(korven.url('/'));
  await login(page, 'bob', 'bob-pass-1');
});

after(async () => {
  await browser?.close();
  await korven?.close();
  await sim?.close();
});

test('the console user sees exactly its granted instances and no operator pages', async () => {
  const nav = await page.textContent('nav');
  assert.match(nav, /我的实例/);
  assert.doesNotMatch(nav, /设备树|帐号管理/);
  await page.click('nav >> text=我的实例');
  await page.waitForSelector('#mine tr[data-id]');
  await page.waitForSelector('#conn[data-conn=live]');
  assert.deepEqual(await rowIds(), [id0, id1].sort());
  assert.match(await row(id0).textContent(), new RegExp(instances[0].name));
  await screenshot(page, 'mine');
});

test('renaming and a remark reach the tree', async () => {
  await row(id0).getByRole('button', { name: '重命名' }).click();
  await page.fill('#rename-instance input[name=name]', '我的一号');
  await page.click('#rename-instance button[type=submit]');
  await waitFor('the new name', async () => (await row(id0).locator('.name').textContent()) === '我的一号');
  await row(id1).getByRole('button', { name: '备注' }).click();
  await page.fill('#remark-instance input[name=remark]', '测试机');
  await page.click('#remark-instance button[type=submit]');
  await waitFor('the remark', async () => (await row(id1).locator('.remark').textContent()) === '测试机');
  // The administrator's view of the tree has both.
  const all = await korven.api({ c: 'console', a: 'lst', token: admin });
  const byId = Object.fromEntries(all.data.map((n) => [n.id, n]));
  assert.equal(byId[id0].name, '我的一号');
  assert.equal(byId[id1].desc, '测试机');
  assert.equal(byId[id2].name, instances[2].name);
  // A change made elsewhere shows without a reload.
  const renamed = await korven.api({ c: 'console', a: 'term', act: 'editname', id: id1, name: '管理员改名', token: admin });
  assert.equal(renamed.code, 200, JSON.stringify(renamed));
  await waitFor('the name from elsewhere', async () => (await row(id1).locator('.name').textContent()) === '管理员改名');
  assert.equal(await row(id1).locator('.remark').textContent(), '测试机');
});

test('a group of its own holds what was put in it, and is renamed', async () => {
  await page.click('#add-group-open');
  await page.fill('#add-group input[name=gname]', '工作组');
  await page.click('#add-group button[type=submit]');
  const group = page.locator('#my-groups button', { hasText: '工作组' });
  await group.waitFor();
  await row(id1).getByRole('button', { name: '加入分组' }).click();
  await page.click('#add-to-group button[type=submit]');
  await page.waitForSelector('#add-to-group', { state: 'detached' });
  await group.click();
  await waitFor('only the second in the group', async () => JSON.stringify(await rowIds()) === JSON.stringify([id1]));
  await page.getByRole('button', { name: '重命名分组' }).click();
  await page.fill('#rename-group input[name=gname]', '工作组二');
  await page.click('#rename-group button[type=submit]');
  await page.locator('#my-groups button', { hasText: '工作组二' }).waitFor();
  const view = await korven.api({ c: 'console', a: 'tag', act: 'view', token: await apiLogin(korven, 'bob', 'bob-pass-1') });
  const mine = view.data.find((g) => g.name === '工作组二');
  assert.deepEqual(mine?.nodes, [id1]);
  await page.locator('#my-groups button', { hasText: '全部实例' }).click();
  await waitFor('both again', async () => (await rowIds()).length === 2);
});

test('a revoked grant disappears without a reload', async () => {
  const bootedAt = await page.evaluate(() => window.korvenBootedAt);
  const revoked = await korven.api({
    c: 'admin', a: 'perm', act: 'del', uname: 'bob', ptype: 'android', ids: JSON.stringify([id0]), token: admin,
  });
  assert.equal(revoked.code, 200, JSON.stringify(revoked));
  await waitFor('the first gone', async () => JSON.stringify(await rowIds()) === JSON.stringify([id1]));
  // The group list counts what is left, too.
  const all = page.locator('#my-groups button[data-gid=ALL]');
  await waitFor('the count of all instances down to one', async () => /\(1\)/.test(await all.textContent()));
  assert.equal(await page.evaluate(() => window.korvenBootedAt), bootedAt, 'the page was reloaded');
});
