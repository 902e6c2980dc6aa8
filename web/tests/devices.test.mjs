// The device pages against the real korven and a simulated fleet: boards
// added in the console bring their cores and instances into the tree live,
// search pages through them, and operator groups hold them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEVSIM_KORVEN_ENV, Devsim, TcpRelay, adminConsole, login, newPage, screenshot, waitFor,
} from './harness.mjs';

let korven;
let browser;
let page;

before(async () => {
  ({ korven, browser, page } = await adminConsole(DEVSIM_KORVEN_ENV));
});

after(async () => {
  await browser?.close();
  await korven?.close();
});

test('every node status has its own text and colour in both languages', async () => {
  const seen = await page.evaluate(async () => {
    const { STATUSES, statusText } = await import('/app/nodes.js');
    const { setState } = await import('/app/store.js');
    const out = {};
    for (const lang of ['zh', 'en']) {
      setState({ lang });
      out[lang] = STATUSES.map((code) => {
        const span = document.createElement('span');
        span.className = `st st-${code < 0 ? 'm1' : code}`;
        document.body.append(span);
        const colour = getComputedStyle(span).backgroundColor;
        span.remove();
        return { code, text: statusText(code), colour };
      });
    }
    setState({ lang: 'zh' });
    return out;
  });
  for (const lang of ['zh', 'en']) {
    const rows = seen[lang];
    assert.equal(rows.length, 10);
    for (const r of rows) assert.ok(r.text && !r.text.startsWith('status.'), `${lang} ${r.code}: ${r.text}`);
    assert.equal(new Set(rows.map((r) => r.text)).size, rows.length, `${lang} texts repeat`);
  }
  // 4 (busy) and 5 (rebooting, never sent) share the busy colour on purpose.
  assert.equal(new Set(seen.zh.map((r) => r.colour)).size, 9);
});

describe('with a simulated fleet', () => {
  let sim;
  let fleet;
  before(async () => {
    sim = new Devsim({ clusters: 1, cores: 3, instances: 4 });
    fleet = await sim.ready();
  });
  after(async () => sim?.close());

  const row = (text) => page.locator('li[role=treeitem] > .row', { hasText: text }).first();
  const expand = async (text) => {
    const r = row(text);
    if ((await r.locator('..').getAttribute('aria-expanded')) !== 'true') await r.locator('.twisty').click();
  };

  test('an added cluster board brings its cores and instances without a reload', async () => {
    const bootedAt = await page.evaluate(() => window.korvenBootedAt);
    await page.goto(korven.url('/#/devices'));
    await page.click('#add-board-open');
    await page.selectOption('#add-board select[name=ttype]', 'z36');
    await page.fill('#add-board input[name=ip]', fleet.clusters[0].ip);
    await page.fill('#add-board input[name=name]', 'rack-a');
    await page.click('#add-board button[type=submit]');
    await expand('z36');
    await expand('rack-a');
    for (const core of fleet.clusters[0].cores) {
      await waitFor(`core ${core.ip}`, () => row(core.ip).isVisible(), 60000);
    }
    const firstCore = fleet.clusters[0].cores[0].ip;
    await expand(firstCore);
    await waitFor('four running instances', async () =>
      (await page.locator(`li[role=treeitem]:has(> .row:has-text("${firstCore}")) li.kind-4 .st-3`).count()) === 4, 90000);
    assert.match(await row('rack-a').textContent(), /下级 3/);
    assert.equal(await page.evaluate(() => window.korvenBootedAt), bootedAt);
    await screenshot(page, 'devices');
  });

  test('a core shows its last check in its diagnosis and is checked on demand', async () => {
    const core = fleet.clusters[0].cores[1].ip;
    await row(core).getByRole('button', { name: '诊断' }).click();
    const diag = page.locator('#node-diag');
    await waitFor('the diagnosis', async () => /最近检测/.test(await diag.textContent()));
    assert.match(await diag.locator('dd[data-key="diag.step"]').textContent(), /无（检测通过）/);
    assert.match(await diag.locator('dd[data-key="diag.lastCheck"]').textContent(), /^\d{4}-\d{2}-\d{2} /);
    assert.match(await diag.locator('dd[data-key="diag.status"]').textContent(), /正常/);
    const before = await diag.locator('dd[data-key="diag.lastCheck"]').textContent();
    await page.waitForTimeout(1100);
    await page.click('#diag-check');
    await waitFor('a new check', async () =>
      (await diag.locator('dd[data-key="diag.lastCheck"]').textContent()) !== before, 30000);
    await screenshot(page, 'diagnosis');
    await diag.getByRole('button', { name: '关闭' }).click();
  });

  test('renaming a board shows at once; search pages through the instances', async () => {
    await row('rack-a').getByRole('button', { name: '重命名' }).click();
    await page.fill('#edit-node input[name=name]', 'rack-b');
    await page.click('#edit-node button[type=submit]');
    await waitFor('the new name', () => row('rack-b').isVisible());

    await page.goto(korven.url('/#/search'));
    await page.selectOption('#search-form select[name=ttype]', 'android');
    await page.selectOption('#search-form select[name=limit]', '10');
    await page.click('#search-form button[type=submit]');
    await waitFor('12 instances', async () => /共找到 12 台设备/.test(await page.textContent('#search-count')));
    // The page's own first search (default page size) may still be on show.
    await waitFor('a first page of 10', async () =>
      (await page.locator('#search-results tbody tr').count()) === 10);
    await page.getByRole('button', { name: '下一页' }).click();
    await waitFor('page 2', async () => (await page.locator('#search-results tbody tr').count()) === 2);
    await screenshot(page, 'search');
  });

  test('a group is made, filled from the search and used as its filter', async () => {
    await page.goto(korven.url('/#/groups'));
    await page.click('#add-group');
    await page.fill('#group-form input[name=gname]', 'night shift');
    await page.click('#group-form button[type=submit]');
    await page.waitForSelector('#group-tree >> text=night shift');
    await screenshot(page, 'groups');

    await page.goto(korven.url('/#/search'));
    await page.selectOption('#search-form select[name=ttype]', 'android');
    await page.click('#search-form button[type=submit]');
    await waitFor('results', async () => (await page.locator('#search-results tbody input').count()) > 2);
    await page.locator('#search-results tbody input').nth(0).check();
    await page.locator('#search-results tbody input').nth(1).check();
    await page.selectOption('select[name=target]', { label: 'night shift' });
    await page.getByRole('button', { name: '加入分组' }).click();
    await page.selectOption('#search-form select[name=tag]', { label: 'night shift' });
    await page.click('#search-form button[type=submit]');
    await waitFor('2 members', async () => /共找到 2 台设备/.test(await page.textContent('#search-count')));
    await page.locator('#search-results tbody input').nth(0).check();
    await page.getByRole('button', { name: '移出当前分组' }).click();
    await waitFor('1 member', async () => /共找到 1 台设备/.test(await page.textContent('#search-count')));
  });

  test('a deleted board leaves the tree', async () => {
    await page.goto(korven.url('/#/devices'));
    await expand('z36');
    await row('rack-b').getByRole('button', { name: '删除' }).click();
    await page.locator('dialog').getByRole('button', { name: '删除' }).click();
    await waitFor('the board to go', async () => !(await row('rack-b').isVisible()), 30000);
  });

  test('a board added while the stream is down shows once it is back', async () => {
    const relay = new TcpRelay(korven.port);
    await relay.listen();
    const other = await newPage(browser);
    try {
      await other.goto(relay.url('/'));
      await login(other, 'admin', 'web-admin');
      await other.goto(relay.url('/#/devices'));
      await other.waitForSelector('#conn[data-conn=live]');
      const rowIn = (text) => other.locator('li[role=treeitem] > .row', { hasText: text }).first();
      // An open level, so that its children come only from events or a re-read.
      if (await rowIn('z36').isVisible()) await rowIn('z36').locator('.twisty').click();
      const bootedAt = await other.evaluate(() => window.korvenBootedAt);
      const outage = relay.outage(4000);
      await other.waitForSelector('#conn[data-conn=offline]');
      const token = await page.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
      const added = await korven.api({ c: 'term', a: 'info', act: 'add', ttype: 'z36', ip: fleet.clusters[0].ip, name: 'rack-c', token });
      assert.equal(added.code, 200, JSON.stringify(added));
      await outage;
      await other.waitForSelector('#conn[data-conn=live]', { timeout: 30000 });
      if ((await rowIn('z36').locator('..').getAttribute('aria-expanded')) !== 'true') await rowIn('z36').locator('.twisty').click();
      await waitFor('the board added meanwhile', () => rowIn('rack-c').isVisible(), 30000).catch(async (e) => {
        console.log('tree when the wait ran out:', JSON.stringify(await other.evaluate(() => ({
          kids: [...window.korvenTree.kids.entries()].map(([k, v]) => [k, [...v]]),
          open: [...window.korvenTree.open], conn: document.querySelector('#conn').dataset.conn,
          html: document.querySelector('main').innerText.slice(0, 500),
        }))));
        console.log('level on the server:', JSON.stringify(await korven.api({ c: 'term', a: 'lst', ttype: 'z36', token })));
        throw e;
      });
      assert.equal(await other.evaluate(() => window.korvenBootedAt), bootedAt, 'the page was reloaded');
    } finally {
      await other.context().close();
      await relay.close();
    }
  });
  test('the first board of a type the tree has no category for yet shows in an open tree', async () => {
    await page.goto(korven.url('/#/devices'));
    await page.waitForSelector('#conn[data-conn=live]');
    await row('z36').waitFor();
    const bootedAt = await page.evaluate(() => window.korvenBootedAt);
    const token = await page.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
    // Added elsewhere (the API): only the events can bring it here.
    const ip = `127.254.${1 + Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;
    const added = await korven.api({ c: 'term', a: 'info', act: 'add', ttype: 'sx', ip, name: 'lone-sx', token });
    assert.equal(added.code, 200, JSON.stringify(added));
    await waitFor('the new category', () => row('sx').isVisible(), 15000);
    await expand('sx');
    await waitFor('the new board', () => row('lone-sx').isVisible(), 15000);
    assert.equal(await page.evaluate(() => window.korvenBootedAt), bootedAt, 'the page was reloaded');
  });

  test('switching the language redraws the tree and the server messages the console knows', async () => {
    await page.goto(korven.url('/#/devices'));
    await row('z36').waitFor();
    const kind = () => row('z36').locator('.kind').textContent();
    const [zhText, enText] = await page.evaluate(async () => {
      const { kindText } = await import('/app/nodes.js');
      const { state } = await import('/app/store.js');
      const was = state.lang;
      const out = [];
      for (const lang of ['zh', 'en']) {
        state.lang = lang;
        out.push(kindText(1));
      }
      state.lang = was;
      return out;
    });
    assert.notEqual(zhText, enText);
    assert.equal(await kind(), zhText);
    const answers = () => page.evaluate(async () => {
      const { call } = await import('/app/api.js');
      const out = [];
      for (const [c, a, act, fields] of [
        ['term', 'info', 'del', { id: 'nosuch' }],
        ['device', 'android', 'create', { ids: '[1]', args: '{}' }],
      ]) {
        try {
          await call(c, a, act, fields);
          out.push(['answered']);
        } catch (e) {
          out.push([e.code, e.message]);
        }
      }
      return out;
    });
    const unknown = [601, 'ids[0]: expected a text, got a number'];
    assert.deepEqual(await answers(), [[404, '设备不存在'], unknown]);
    await page.click('#lang');
    try {
      await waitFor('the rows in English', async () => (await kind()) === enText);
      // A known message in the console's language, an unknown one as sent.
      assert.deepEqual(await answers(), [[404, 'There is no such device'], unknown]);
    } finally {
      await page.click('#lang');
    }
    await waitFor('the rows in Chinese again', async () => (await kind()) === zhText);
  });
});
