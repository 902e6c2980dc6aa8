// The pages that follow the node feed, against the real korven and a
// simulated fleet: whatever changed while the event stream was down shows on
// a console user's own page, the search and an instance's page once the
// stream is back (replayed, or read again after a reset, or after a read
// the outage broke); and a device route's refusal of the token ends the
// login like any other call's, while its denial stays an error on the page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEVSIM_KORVEN_ENV, Devsim, Korven, TcpRelay, apiLogin, launchBrowser, login, newPage, sleep, waitFor,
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

// The three pages of the outage tests through `relay`: an administrator's
// search and, in a second tab of the same login, an instance's page; a
// console user's own page. Each page's calls to the management API are
// noted in `calls` from `counting.on` on, as "c/a/act".
async function openPages(relay, target) {
  const admin = await newPage(browser);
  const user = await newPage(browser);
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
  const counting = { on: false };
  const calls = { search: [], instance: [], mine: [] };
  for (const [name, p] of Object.entries(pages)) {
    p.on('request', (r) => {
      if (!counting.on || !r.url().endsWith('/ajax.php')) return;
      const f = new URLSearchParams(r.postData() || '');
      calls[name].push([f.get('c'), f.get('a'), f.get('act')].filter(Boolean).join('/'));
    });
  }
  const shown = {
    search: () => admin.textContent(`#search-results tr[data-id="${target}"]`),
    instance: () => instance.textContent('#instance-facts'),
    mine: () => user.textContent(`#mine tr[data-id="${target}"]`),
  };
  const showing = async (text) => {
    const out = [];
    for (const [name, f] of Object.entries(shown)) if (text.test(await f().catch(() => ''))) out.push(name);
    return out;
  };
  const bootedAt = {};
  for (const [name, p] of Object.entries(pages)) bootedAt[name] = await p.evaluate(() => window.korvenBootedAt);
  const reloaded = async () => {
    const out = [];
    for (const [name, p] of Object.entries(pages)) if ((await p.evaluate(() => window.korvenBootedAt)) !== bootedAt[name]) out.push(name);
    return out;
  };
  const close = async () => {
    await admin.context().close();
    await user.context().close();
  };
  return { pages, calls, counting, showing, reloaded, close };
}

// The network goes away for a while; `meanwhile` runs past the relay.
async function outage(relay, pages, meanwhile) {
  // Whatever the pages read when they opened is on its way by now.
  await sleep(300);
  const down = relay.outage(4000);
  for (const p of Object.values(pages)) await p.waitForSelector('#conn[data-conn=offline]');
  await meanwhile();
  await down;
  for (const p of Object.values(pages)) await p.waitForSelector('#conn[data-conn=live]', { timeout: 30000 });
}

const rename = async (id, name) => {
  const edit = await korven.api({ c: 'term', a: 'info', act: 'edit', id, name, desc: 'while down', token });
  assert.equal(edit.code, 200, JSON.stringify(edit));
};

// The streams resume: the server replays what they missed, and the pages
// show it through their events, without a reload and without reading again.
test("the user's page, search and the instance page show what changed while the stream was down, without re-reading", async () => {
  const relay = new TcpRelay(korven.port);
  await relay.listen();
  const [target] = ids;
  const o = await openPages(relay, target);
  try {
    o.counting.on = true;
    // Made past the relay: the event it publishes reaches none of the pages.
    await outage(relay, o.pages, () => rename(target, 'renamed-offline'));
    await waitFor('every page to show the new name', async () => (await o.showing(/renamed-offline/)).length === 3).catch(() => {});
    assert.deepEqual(await o.showing(/renamed-offline/), ['search', 'instance', 'mine']);
    // A re-read after the reconnection would be on its way by now.
    await sleep(1000);
    assert.deepEqual(o.calls, { search: [], instance: [], mine: [] }, 'the pages read again');
    assert.deepEqual(await o.reloaded(), []);
  } finally {
    await o.close();
    await relay.close();
  }
});

// A stream that cannot resume (here it names an id of an earlier run of
// korven, as after a restart) is told "reset": the pages read again and
// show what changed.
test('after a reset of the stream the pages read what they show again', async () => {
  const relay = new TcpRelay(korven.port);
  await relay.listen();
  const [, target] = ids;
  const o = await openPages(relay, target);
  try {
    const asked = [];
    for (const p of Object.values(o.pages)) {
      await p.route((url) => url.pathname === '/events', (route) => {
        const url = new URL(route.request().url());
        const since = url.searchParams.get('since');
        if (since) url.searchParams.set('since', since.replace(/^[^-]*/, 'earlier0run'));
        asked.push(since);
        route.continue({ url: url.toString() });
      });
    }
    o.counting.on = true;
    await outage(relay, o.pages, () => rename(target, 'renamed-reset'));
    await waitFor('every page to show the new name', async () => (await o.showing(/renamed-reset/)).length === 3).catch(() => {});
    assert.deepEqual(await o.showing(/renamed-reset/), ['search', 'instance', 'mine']);
    assert.ok(asked.filter(Boolean).length >= 3, `resumptions: ${JSON.stringify(asked)}`);
    assert.ok(o.calls.search.includes('term/search'), JSON.stringify(o.calls));
    assert.ok(o.calls.instance.includes('term/info/view'), JSON.stringify(o.calls));
    assert.ok(o.calls.mine.includes('console/lst'), JSON.stringify(o.calls));
    assert.deepEqual(await o.reloaded(), []);
  } finally {
    await o.close();
    await relay.close();
  }
});

// A read that the outage broke is not covered by the replay: the page shows
// its error while the network is away and reads again once it is back.
test('a search that failed while the network was away runs again when the stream is back', async () => {
  const relay = new TcpRelay(korven.port);
  await relay.listen();
  const [target] = ids;
  const o = await openPages(relay, target);
  try {
    const page = o.pages.search;
    await rename(target, 'renamed-before-search');
    const down = relay.outage(4000);
    await page.waitForSelector('#conn[data-conn=offline]');
    await page.fill('#search-form input[name=val]', 'renamed-before');
    await page.click('#search-form button[type=submit]');
    await page.waitForSelector('.page [role=alert]');
    await down;
    // The first search listed both instances; only the one asked for now.
    const rows = () => page.$$eval('#search-results tr[data-id]', (trs) => trs.map((tr) => tr.dataset.id));
    await waitFor('the search to run again', async () => (await rows()).length === 1, 30000).catch(() => {});
    assert.deepEqual(await rows(), [target]);
    assert.equal(await page.$('.page [role=alert]'), null);
  } finally {
    await o.close();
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
