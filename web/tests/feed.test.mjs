// The pages that follow the node feed, against the real korven and a
// simulated fleet: whatever changed while the event stream was down shows on
// a console user's own page, the search and an instance's page once the
// stream is back; and a device route's refusal of the token ends the login
// like any other call's, while its denial stays an error on the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEVSIM_KORVEN_ENV, Devsim, Korven, TcpRelay, apiLogin, launchBrowser, login, newPage, waitFor,
} from './harness.mjs';

let korven;
let sim;
let browser;
let token;
let ids;

before(async () => {
  korven = new Korven({ ...DEVSIM_KORVEN_ENV, KORVEN_INIT_ADMIN_PWD: 'web-admin' });
  await korven.start();
  sim = new Devsim({ singles: 1, instances: 2 });
  const fleet = await sim.ready();
  token = await apiLogin(korven, 'admin', 'web-admin');
  const added = await korven.api({ c: 'term', a: 'info', act: 'add', ttype: 'single', ip: fleet.singles[0].ip, name: 'bench', token });
  assert.equal(added.code, 200, JSON.stringify(added));
  ids = await waitFor('two running instances', async () => {
    const found = await korven.api({ c: 'term', a: 'search', ttype: 'android', rand: String(Date.now()), token });
    return found.count === 2 && found.data.every((n) => n.status === 3) && found.data.map((n) => n.id).sort();
  }, 90000);
  const user = await korven.api({
    c: 'admin', a: 'info', act: 'add', admin_type: 3, adminname: 'carol', password: 'carol-pw-1', status: 1, token,
  });
  assert.equal(user.code, 200, JSON.stringify(user));
  const grant = await korven.api({
    c: 'admin', a: 'perm', act: 'add', uname: 'carol', ptype: 'android', ids: JSON.stringify(ids), expireat: 0, ttime: 0, token,
  });
  assert.equal(grant.code, 200, JSON.stringify(grant));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await korven?.close();
  await sim?.close();
});

test("the user's page, search and the instance page show what changed while the stream was down", async () => {
  const relay = new TcpRelay(korven.port);
  await relay.listen();
  const [target] = ids;
  const admin = await newPage(browser);
  const user = await newPage(browser);
  try {
    await admin.goto(relay.url('/'));
    await login(admin, 'admin', 'web-admin');
    // A second tab of the same login.
    const instance = await admin.context().newPage();
    await admin.goto(relay.url('/#/search'));
    await admin.waitForSelector(`#search-results tr[data-id="${target}"]`);
    await instance.goto(relay.url(`/#/instance?id=${encodeURIComponent(target)}`));
    await instance.waitForSelector('#instance-facts');
    await user.goto(relay.url('/'));
    await login(user, 'carol', 'carol-pw-1');
    await user.click('nav >> text=我的实例');
    await user.waitForSelector(`#mine tr[data-id="${target}"]`);
    const pages = { search: admin, instance, mine: user };
    for (const p of Object.values(pages)) await p.waitForSelector('#conn[data-conn=live]');

    const outage = relay.outage(4000);
    for (const p of Object.values(pages)) await p.waitForSelector('#conn[data-conn=offline]');
    // Made past the relay: the event it publishes reaches none of the pages.
    const edit = await korven.api({ c: 'term', a: 'info', act: 'edit', id: target, name: 'renamed-offline', desc: 'while down', token });
    assert.equal(edit.code, 200, JSON.stringify(edit));
    await outage;

    const shown = {
      search: () => admin.textContent(`#search-results tr[data-id="${target}"]`),
      instance: () => instance.textContent('#instance-facts'),
      mine: () => user.textContent(`#mine tr[data-id="${target}"]`),
    };
    for (const p of Object.values(pages)) await p.waitForSelector('#conn[data-conn=live]', { timeout: 30000 });
    const showing = async () => {
      const out = [];
      for (const [name, text] of Object.entries(shown)) if (/renamed-offline/.test(await text().catch(() => ''))) out.push(name);
      return out;
    };
    await waitFor('every page to show the new name', async () => (await showing()).length === 3).catch(() => {});
    assert.deepEqual(await showing(), Object.keys(shown));
  } finally {
    await admin.context().close();
    await user.context().close();
    await relay.close();
  }
});

// The device proxy's own answers: 401 when it does not know the token, 400
// when the account may not reach the device (an administrator always may, so
// this one is played to the page).
test("a device route's unknown token ends the login with the login screen's notice; its denial does not", async () => {
  const page = await newPage(browser);
  try {
    await page.goto(korven.url('/'));
    await login(page, 'admin', 'web-admin');
    await page.goto(korven.url(`/#/instance?id=${encodeURIComponent(ids[0])}`));
    await page.waitForSelector('#device-list tr[data-cid]');
    const refresh = () => page.click('#device-list button');
    const answer = { body: '' };
    await page.route('**/sync/dc_api/v1/list/**', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: answer.body }));

    answer.body = '{"code": 400, "msg": "Access denied"}';
    await refresh();
    await page.waitForSelector('#device-list [role=alert]:has-text("Access denied")');
    assert.ok(await page.$('#logout'), 'the login went on');

    answer.body = '{"code": 401, "msg": "Token error"}';
    await refresh();
    await page.waitForSelector('#login-form');
    assert.match(await page.textContent('#notice'), /登录已失效/);
    assert.equal(await page.evaluate(() => localStorage.getItem('korven.session')), null);
  } finally {
    await page.context().close();
  }
});
