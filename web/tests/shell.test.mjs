// The console's shell in a real browser against the real korven: the first
// login with the generated password and the new password it demands, the
// password change, logging out and in, the English switch, and the event
// stream coming back after drops.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Korven, TcpRelay, launchBrowser, login, newPage, screenshot, sleep, tryLogin, waitFor } from './harness.mjs';

let korven;
let browser;
let page;
let password;

before(async () => {
  korven = new Korven();
  await korven.start();
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await korven?.close();
});

const conn = () => page.getAttribute('#conn', 'data-conn');

test('the first-start screen names the password file, which logs the administrator in', async () => {
  await page.goto(korven.url('/'));
  const first = await page.textContent('#first-start');
  assert.match(first, /首次启动/);
  assert.match(first, /config\/initial_admin_password/);
  await screenshot(page, 'login');

  password = await korven.initialPassword();
  assert.match(await tryLogin(page, 'admin', password + 'x'), /用户名或密码错误/);

  await login(page, 'admin', password);
  assert.equal(await page.textContent('#who'), 'admin');
  await page.waitForSelector('#conn[data-conn=live]');
});

// The generated password sits in a file on the server: until the account
// has another, the console asks for one and lets nothing else be done, after
// a reload too; logging out is the only way past it. The change deletes the
// file and withdraws the first-start notice.
test('the generated password must be changed before anything else', async () => {
  const dialog = '#must-change[open]';
  await page.waitForSelector(dialog);
  assert.match(await page.textContent('#must-change h2'), /请先修改初始密码/);
  await screenshot(page, 'must-change');
  const modal = () => page.evaluate(() => {
    const link = document.querySelector('nav a[href="#/devices"]');
    const r = link.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return { open: document.querySelector('#must-change')?.open, linkReachable: link.contains(hit) };
  });
  await page.keyboard.press('Escape');
  assert.deepEqual(await modal(), { open: true, linkReachable: false });
  await page.reload();
  await page.waitForSelector(dialog);
  assert.deepEqual(await modal(), { open: true, linkReachable: false });

  const change = async (oldpwd, newpwd, again = newpwd) => {
    await page.fill('#must-change input[name=oldpwd]', oldpwd);
    await page.fill('#must-change input[name=newpwd]', newpwd);
    await page.fill('#must-change input[name=again]', again);
    await page.click('#must-change button[type=submit]');
  };
  await change(password, 'short12');
  assert.match(await page.textContent('#must-change [role=alert]'), /密码至少8个字符，且不能与帐号相同/);
  await change(password, 'ADMIN');
  assert.match(await page.textContent('#must-change [role=alert]'), /密码至少8个字符/);
  // The server's own refusal shows as well.
  await change(password + 'x', 'a fine new one');
  await page.waitForSelector('#must-change [role=alert]:has-text("帐号： admin 密码错误")');

  await page.click('#must-change-logout');
  await page.waitForSelector('#login-form');
  await login(page, 'admin', password);
  await page.waitForSelector(dialog);

  const next = `${password}-mine`;
  await change(password, next);
  await page.waitForSelector('#must-change', { state: 'detached' });
  // Whether this login goes on or must be made again with the new password,
  // the demand is gone.
  const where = await page.waitForSelector('#conn[data-conn=live], #login-form');
  if ((await where.getAttribute('id')) === 'login-form') await login(page, 'admin', next);
  assert.equal(fs.existsSync(path.join(korven.dir, 'config/initial_admin_password')), false);
  assert.deepEqual((await korven.api({ c: 'system', a: 'message', act: 'get' })).data, []);
  password = next;
  await page.reload();
  await page.waitForSelector('#conn[data-conn=live]');
  assert.equal(await page.$('#must-change'), null);
  await screenshot(page, 'home');
});

test('the first load stays under 300 KB and fetches nothing from elsewhere', async () => {
  const fresh = await newPage(browser);
  const hosts = new Set();
  fresh.on('request', (r) => hosts.add(new URL(r.url()).host));
  await fresh.goto(korven.url('/'));
  await fresh.waitForSelector('#login-form');
  const bytes = await fresh.evaluate(() =>
    performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
      .reduce((n, e) => n + e.transferSize, 0));
  console.log(`first load: ${bytes} bytes transferred`);
  assert.ok(bytes > 10000 && bytes < 300 * 1024, `${bytes} bytes`);
  assert.deepEqual([...hosts], [new URL(korven.url('/')).host]);
  await fresh.context().close();
});

test('stream frames are taken apart wherever the network cuts them', async () => {
  const got = await page.evaluate(async () => {
    const { parseFrames } = await import('/app/events.js');
    const cases = [
      ['event: update\ndata: {"a":1}\n\n'],
      ['event: upd', 'ate\ndata: {"a":', '2}\n', '\nevent: delete\ndata: {}\n\nevent: cre'],
      ['event: expire\r\ndata: {"b":3}\r\n\r\n'],
      [': comment\n\nevent: x\ndata: 1\ndata: 2\n\n'],
      // Ids: on a frame with data, alone (the position, no event), cut.
      ['id: e1-7\nevent: update\ndata: {"a":4}\n\nid: e1-9\n\n: \n\n'],
      ['id: e1-1', '0\r\nevent: reset\r\ndata: {"reason":"epoch"}\r\n\r\nid: e1-11\n'],
    ];
    return cases.map((chunks) => {
      const seen = [];
      let rest = '';
      for (const c of chunks) rest = parseFrames(rest + c, (n, d) => seen.push([n, d]), (id) => seen.push(['id', id]));
      return { seen, rest };
    });
  });
  assert.deepEqual(got, [
    { seen: [['update', '{"a":1}']], rest: '' },
    { seen: [['update', '{"a":2}'], ['delete', '{}']], rest: 'event: cre' },
    { seen: [['expire', '{"b":3}']], rest: '' },
    { seen: [['x', '1\n2']], rest: '' },
    { seen: [['update', '{"a":4}'], ['id', 'e1-7'], ['id', 'e1-9']], rest: '' },
    { seen: [['reset', '{"reason":"epoch"}'], ['id', 'e1-10']], rest: 'id: e1-11\n' },
  ]);
});

// Against a stand-in for the server (the page's fetch replaced, on a page
// without a login, so without a stream of its own): the stream asks for ids
// and heartbeats, resumes from the last id it was given, also an id-only
// frame's, takes a silent stream for dead, and re-reads only when it starts
// afresh or is told "reset".
test('the stream resumes from its last id and replaces a silent one', async () => {
  const own = await newPage(browser);
  try {
    await own.goto(korven.url('/'));
    await own.waitForSelector('#login-form');
    const got = await own.evaluate(async () => {
      const { connect, onEvent, onReset } = await import('/app/events.js');
      const asked = [];
      const seen = [];
      // What each request's stream says; it then stays silent, or ends.
      const script = [
        { frames: 'id: e1-5\n\n' },
        { frames: 'id: e1-6\nevent: update\ndata: {"n":6}\n\nid: e1-7\n\n', end: true },
        { frames: 'id: e1-9\nevent: reset\ndata: {"reason":"expired"}\n\n' },
        { frames: '' },
      ];
      window.fetch = async (url, init) => {
        const step = script[asked.length] || { frames: '' };
        asked.push(String(url));
        const body = new ReadableStream({
          start(c) {
            if (step.frames) c.enqueue(new TextEncoder().encode(step.frames));
            if (step.end) c.close();
            init.signal.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
          },
        });
        return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
      };
      onEvent('update', (d) => seen.push(['update', d.n]));
      onReset((why) => seen.push(['reset', why]));
      const started = Date.now();
      const c = connect('tok', { heartbeat: 5, silence: 400 });
      while (asked.length < 4 && Date.now() - started < 15000) await new Promise((r) => setTimeout(r, 50));
      c.stop();
      return { asked: asked.map((u) => u.replace(/^.*\?/, '')), seen };
    });
    assert.deepEqual(got.asked, [
      'since=&heartbeat=5&token=tok',
      'since=e1-5&heartbeat=5&token=tok',
      'since=e1-7&heartbeat=5&token=tok',
      'since=e1-9&heartbeat=5&token=tok',
    ]);
    assert.deepEqual(got.seen, [['reset', 'start'], ['update', 6], ['reset', 'server']]);
  } finally {
    await own.context().close();
  }
});

// In a window of its own: the choice is kept in the browser's storage, and
// the other tests expect the Chinese default.
test('the English switch changes every text of the shell and is remembered', async () => {
  const own = await newPage(browser);
  try {
    await own.goto(korven.url('/'));
    await login(own, 'admin', password);
    assert.equal(await own.textContent('#logout'), '退出登录');
    await own.click('#lang');
    assert.equal(await own.textContent('#logout'), 'Log out');
    assert.equal(await own.getAttribute('html', 'lang'), 'en');
    assert.match(await own.textContent('nav'), /Device tree/);
    await own.reload();
    assert.equal(await own.textContent('#logout'), 'Log out');
    // A second tab follows the switch and keeps the newest choice.
    const tab = await own.context().newPage();
    await tab.goto(korven.url('/'));
    assert.equal(await tab.textContent('#logout'), 'Log out');
    await own.click('#lang');
    assert.equal(await own.textContent('#logout'), '退出登录');
    assert.equal(await own.getAttribute('html', 'lang'), 'zh-CN');
    await waitFor('the other tab in Chinese', async () => (await tab.textContent('#logout')) === '退出登录');
    await own.click('#lang');
    await own.click('#lang');
    await sleep(500);
    assert.equal(await tab.textContent('#logout'), '退出登录');
    assert.equal(await own.textContent('#logout'), '退出登录');
  } finally {
    await own.context().close();
  }
});

test('the keyboard reaches the menu and the logout', async () => {
  await page.goto(korven.url('/'));
  await page.waitForSelector('#logout');
  const seen = [];
  for (let i = 0; i < 15; i++) {
    await page.keyboard.press('Tab');
    seen.push(await page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent));
  }
  assert.ok(seen.includes('设备树'), seen.join(','));
  assert.ok(seen.includes('logout'), seen.join(','));
});

test('the password change keeps the login and takes effect at the next one', async () => {
  await page.goto(korven.url('/#/password'));
  const next = password + '-new';
  await page.fill('#password-form input[name=oldpwd]', password);
  await page.fill('#password-form input[name=newpwd]', next);
  await page.fill('#password-form input[name=again]', next);
  await page.click('#password-form button[type=submit]');
  await page.waitForSelector('#pwd-done');
  await screenshot(page, 'password');
  await page.click('#logout');
  assert.match(await tryLogin(page, 'admin', password), /用户名或密码错误/);
  await login(page, 'admin', next);
  password = next;
});

test('logging out ends the token at the server and in every tab; logging in again works', async () => {
  const token = await page.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
  // A second tab of the same browser follows the logout.
  const tab = await page.context().newPage();
  await tab.goto(korven.url('/#/devices'));
  await tab.waitForSelector('#logout');
  await page.click('#logout');
  await page.waitForSelector('#login-form');
  await tab.waitForSelector('#login-form');
  await tab.close();
  assert.match(await page.textContent('#notice'), /已退出登录/);
  // A refusal of the old token that arrives late (the stream's retry, a slow
  // answer) keeps the logout's notice.
  await page.evaluate(async (old) => (await import('/app/api.js')).expireLogin(old), token);
  assert.match(await page.textContent('#notice'), /已退出登录/);
  assert.equal(await page.evaluate(() => localStorage.getItem('korven.session')), null);
  const answer = await korven.api({ c: 'home', a: 'check', token });
  assert.equal(answer.code, 401);
  await login(page, 'admin', password);
  assert.equal(await page.textContent('#who'), 'admin');
});

test('a dropped stream comes back by itself with the same login', async () => {
  const relay = new TcpRelay(korven.port);
  await relay.listen();
  const other = await newPage(browser);
  try {
    await other.goto(relay.url('/'));
    await login(other, 'admin', password);
    await other.waitForSelector('#conn[data-conn=live]');
    const bootedAt = await other.evaluate(() => window.korvenBootedAt);
    const token = await other.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
    const outage = relay.outage(4000);
    await other.waitForSelector('#conn[data-conn=offline]');
    assert.match(await other.textContent('#conn'), /连接中断/);
    await outage;
    // The new request resumes from where the stream stood.
    const again = await other.waitForRequest((r) => r.url().includes('/events?'), { timeout: 20000 });
    const query = new URL(again.url()).searchParams;
    assert.equal(query.get('token'), token);
    assert.match(query.get('since'), /^[0-9a-z]+-\d+$/);
    assert.equal(query.get('heartbeat'), '25');
    await other.waitForSelector('#conn[data-conn=live]');
    assert.equal(await other.textContent('#who'), 'admin');
    assert.equal(await other.evaluate(() => window.korvenBootedAt), bootedAt, 'the page was reloaded');
  } finally {
    await other.context().close();
    await relay.close();
  }
});

test('after a server restart the stream notices, the login ends, and a new login streams again', async () => {
  await page.waitForSelector('#conn[data-conn=live]');
  const bootedAt = await page.evaluate(() => window.korvenBootedAt);
  await korven.stop();
  await page.waitForSelector('#conn[data-conn=offline]', { timeout: 20000 });
  await screenshot(page, 'offline');
  await korven.start();
  // Logins do not survive a restart: the retried stream is refused and the
  // console says so on the login screen, without reloading the page.
  await page.waitForSelector('#login-form', { timeout: 30000 });
  assert.match(await page.textContent('#notice'), /登录已失效/);
  const stream = page.waitForRequest((r) => r.url().includes('/events?'));
  await login(page, 'admin', password);
  const token = await page.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
  // A new login's stream starts afresh: an id of the old login says nothing.
  const query = new URL((await stream).url()).searchParams;
  assert.equal(query.get('token'), token);
  assert.equal(query.get('since'), '');
  await waitFor('a live stream', async () => (await conn()) === 'live');
  assert.equal(await page.evaluate(() => window.korvenBootedAt), bootedAt, 'the page was reloaded');
});

test('the shell fits a tablet', async () => {
  const tablet = await newPage(browser, { width: 768, height: 1024 });
  await tablet.goto(korven.url('/'));
  await tablet.waitForSelector('#login-form');
  const width = await tablet.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 768, `the login page is ${width} px wide`);
  await login(tablet, 'admin', password);
  const shellWidth = await tablet.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(shellWidth <= 768, `the shell is ${shellWidth} px wide`);
  await screenshot(tablet, 'tablet-home');
  await tablet.context().close();
});
