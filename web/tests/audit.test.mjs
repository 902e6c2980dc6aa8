// The audit views against the real korven and a simulated board: the audit
// page (filters in the address, refusals beside the filters, paging, CSV),
// an instance's history tab and an account's activity, for each kind of
// account, in both languages and at two widths.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  DEVSIM_KORVEN_ENV, Devsim, adminConsole, apiLogin, newPage, screenshot, tryLogin, waitFor,
} from './harness.mjs';

let korven;
let sim;
let browser;
let page;
let admin; // a token of the administrator's own, outside the browser
let instances; // its instances, by index

const api = (fields) => korven.api({ ...fields, token: admin });
const rows = () => page.locator('#audit-records tbody tr.rec');
const hashParams = () => page.evaluate(() => Object.fromEntries(new URLSearchParams(location.hash.split('?')[1] || '')));

// The audit page of `query` once its answer is on screen; `p` another window.
async function openAudit(query = '', p = page) {
  await p.goto(korven.url('/#/audit' + (query ? '?' + query : '')));
  await settledOn(query, p);
}

function settledOn(query, p = page) {
  // In any order of the fields.
  const sorted = [...new URLSearchParams(query)].map(([k, v]) => `${k}=${v}`).sort().join('&');
  return p.waitForFunction((k) => {
    const q = document.querySelector('#audit-page')?.dataset.query;
    return q !== undefined && [...new URLSearchParams(q)].map(([a, b]) => `${a}=${b}`).sort().join('&') === k;
  }, sorted);
}

// Every record on the page, as the rows' data say.
const shownEvents = () => page.$$eval('#audit-records tbody tr.rec', (rs) => rs.map((r) => ({
  event: r.dataset.event, code: Number(r.dataset.code), fail: r.classList.contains('fail'), text: r.textContent,
})));

before(async () => {
  sim = new Devsim({ singles: 1, instances: 2 });
  const fleet = await sim.ready();
  ({ korven, browser, page } = await adminConsole(DEVSIM_KORVEN_ENV));
  admin = await apiLogin(korven, 'admin', 'web-admin');
  const added = await api({ c: 'term', a: 'info', act: 'add', ttype: 'single', ip: fleet.singles[0].ip, name: 'bench' });
  assert.equal(added.code, 200, JSON.stringify(added));
  instances = await waitFor('two running instances', async () => {
    const found = await api({ c: 'term', a: 'search', ttype: 'android', rand: String(Date.now()) });
    return found.count === 2 && found.data.every((n) => n.status === 3) && found.data.sort((a, b) => a.index - b.index);
  }, 90000);
  for (const [name, type] of [['ops1', '2'], ['bob', '3']]) {
    const r = await api({ c: 'admin', a: 'info', act: 'add', admin_type: type, adminname: name, password: `${name}-pass-1`, realname: '', status: '1' });
    assert.equal(r.code, 200, JSON.stringify(r));
  }
  // A failed login and a renamed instance for the trail.
  assert.notEqual((await korven.api({ c: 'home', a: 'login', adminname: 'bob', password: 'not-his-pw' })).code, 200);
  const renamed = await api({ c: 'term', a: 'info', act: 'edit', id: instances[0].id, name: 'audit-inst-0', desc: '' });
  // A logout: it answers 800000 whatever happens.
  const ops = await korven.api({ c: 'home', a: 'login', adminname: 'ops1', password: 'ops1-pass-1' });
  assert.equal(ops.code, 200, JSON.stringify(ops));
  await korven.api({ c: 'home', a: 'login_out', token: ops.data.token });
  assert.equal(renamed.code, 200, JSON.stringify(renamed));
});

after(async () => {
  await browser?.close();
  await korven?.close();
  await sim?.close();
});

describe('the audit page', () => {
  test('shows who did what, newest first, failures marked, with the raw fields a click away', async () => {
    await openAudit();
    const shown = await shownEvents();
    assert.ok(shown.length >= 5, JSON.stringify(shown));
    // The server's own order, which is by time, newest first.
    const times = await page.$$eval('#audit-records tbody tr.rec td:first-child', (tds) => tds.map((td) => td.textContent));
    assert.deepEqual(times, [...times].sort().reverse());
    const failed = shown.find((r) => r.event === 'login' && r.code !== 200);
    assert.ok(failed?.fail, 'the failed login is marked as a failure');
    assert.match(failed.text, /bob/);
    const rename = shown.find((r) => /term\.info\.edit/.test(r.text));
    assert.match(rename.text, /修改设备/);
    assert.ok(!rename.fail);
    const logout = shown.find((r) => r.event === 'logout');
    assert.ok(logout && !logout.fail, 'a logout is no failure');
    // Its instance is named, and leads to the instance's page.
    const chip = rows().filter({ hasText: 'term.info.edit' }).locator('.node-chip');
    await waitFor('the instance named', async () => (await chip.textContent()).includes('audit-inst-0'));

    const failedRow = rows().filter({ hasText: 'pwd error' }).first();
    await failedRow.getByRole('button', { name: '详情' }).click();
    const details = page.locator('#audit-records tr.rec-details');
    assert.match(await details.textContent(), /adminname\s*bob/);
    // Secrets stay hidden.
    assert.match(await details.textContent(), /password\s*\*\*\*/);
    assert.doesNotMatch(await details.textContent(), /not-his-pw/);
    await screenshot(page, 'audit-zh');
  });

  test('filters live in the address: a shared or reloaded view shows the same records', async () => {
    await openAudit();
    await page.fill('#audit-filter input[name=uname]', 'bob');
    await page.selectOption('#audit-filter select[name=outcome]', 'fail');
    await page.fill('#audit-filter input[name=action]', 'login');
    await page.click('#audit-filter button[type=submit]');
    await waitFor('the filters in the address', async () => (await hashParams()).uname === 'bob');
    assert.deepEqual(await hashParams(), { uname: 'bob', action: 'login', outcome: 'fail' });
    await waitFor('only bob\'s failed logins', async () => {
      const s = await shownEvents();
      return s.length > 0 && s.every((r) => r.event === 'login' && r.fail && /bob/.test(r.text));
    });
    const before = await shownEvents();
    const bootedAt = await page.evaluate(() => window.korvenBootedAt);
    await page.reload();
    await page.waitForSelector('#audit-records');
    assert.notEqual(await page.evaluate(() => window.korvenBootedAt), bootedAt);
    assert.equal(await page.inputValue('#audit-filter input[name=uname]'), 'bob');
    assert.equal(await page.inputValue('#audit-filter select[name=outcome]'), 'fail');
    assert.equal(await page.inputValue('#audit-filter input[name=action]'), 'login');
    await waitFor('the same records', async () => JSON.stringify(await shownEvents()) === JSON.stringify(before));

    // A time range, entered as local time, is Unix seconds in the address;
    // the end counts to its last second.
    await page.fill('#audit-filter input[name=from]', '2020-01-02T03:04');
    await page.fill('#audit-filter input[name=to]', '2020-01-02T05:06');
    await page.click('#audit-filter button[type=submit]');
    await waitFor('the range in the address', async () => (await hashParams()).from);
    const q = await hashParams();
    const local = (s) => new Date(s).getTime() / 1000;
    assert.equal(Number(q.from), local('2020-01-02T03:04'));
    assert.equal(Number(q.to), local('2020-01-02T05:06') + 59);
    await page.waitForSelector('#audit-records-empty');
    assert.match(await page.textContent('#audit-count'), /共 0 条/);
    // Another untouched field keeps the address's exact seconds.
    await openAudit(`from=${q.from}&to=${Number(q.to) - 30}`);
    await page.fill('#audit-filter input[name=uname]', 'admin');
    await page.click('#audit-filter button[type=submit]');
    await waitFor('the account added', async () => (await hashParams()).uname === 'admin');
    assert.equal(Number((await hashParams()).to), Number(q.to) - 30);

    await page.click('#audit-filter button:text("清除条件")');
    await waitFor('no filters', async () => Object.keys(await hashParams()).length === 0);
    await waitFor('every record again', async () => (await shownEvents()).length >= 5);
  });

  test('a filter the server refuses shows beside the filters, its field marked, and no stale rows', async () => {
    const cases = [
      { query: 'from=x', field: 'from', message: /from: expected Unix seconds, got "x"/ },
      { query: 'to=12abc', field: 'to', message: /^to:/ },
      { query: 'from=2000&to=1000', field: 'to', message: /to: 1000 is before from \(2000\)/ },
      { query: 'outcome=maybe', field: 'outcome', message: /outcome: expected "ok", "fail" or a code/ },
      { query: 'limit=5000', field: 'limit', message: /limit: expected a number from 1 to 1000/ },
      { query: 'page=0', field: '', message: /page:/ },
    ];
    await openAudit();
    for (const c of cases) {
      await openAudit(c.query);
      const alert = page.locator('#audit-filter #audit-filter-error [role=alert]');
      await alert.waitFor();
      assert.match(await alert.textContent(), c.message, c.query);
      assert.equal(await page.locator('#audit-records').count(), 0, `${c.query}: rows under a refused filter`);
      if (c.field) {
        assert.equal(await page.getAttribute(`#audit-filter [name=${c.field}]`, 'aria-invalid'), 'true', c.query);
      }
    }
    await screenshot(page, 'audit-refused');
    // Leaving a view whose outcome and limit had options of their own shows
    // the plain ones again, not an empty field.
    await openAudit('outcome=maybe&limit=5000');
    await openAudit('');
    assert.deepEqual(await page.$$eval('#audit-filter select', (ss) => ss.map((x) => [x.name, x.selectedIndex, x.value])),
      [['outcome', 0, ''], ['limit', 0, '20']]);
    // Searching again with the field emptied recovers.
    await openAudit('from=x&uname=bob');
    await page.locator('#audit-filter-error [role=alert]').waitFor();
    await page.click('#audit-filter button[type=submit]');
    await settledOn('uname=bob');
    await page.waitForSelector('#audit-records');
    assert.deepEqual(await hashParams(), { uname: 'bob' });
    assert.equal(await page.locator('#audit-filter-error [role=alert]').count(), 0);
  });

  test('pages by the address with the total count; a page past the end says so', async () => {
    const all = await api({ c: 'admin', a: 'audit', act: 'lst', limit: 1000 });
    const total = all.count;
    assert.ok(total >= 5);
    await openAudit('limit=2');
    assert.equal(await rows().count(), 2);
    assert.match(await page.textContent('.pager'), new RegExp(`第 1 / ${Math.ceil(total / 2)} 页，共 ${total} 条`));
    const first = await shownEvents();
    await page.click('.pager button:text("下一页")');
    await settledOn('limit=2&page=2');
    assert.notDeepEqual(await shownEvents(), first);
    assert.equal(await page.inputValue('#audit-filter select[name=limit]'), '2');
    // The records of page 2 are the server's third and fourth.
    const expected = all.data.slice(2, 4).map((r) => r.event);
    assert.deepEqual((await shownEvents()).map((r) => r.event), expected);

    await openAudit('limit=2&page=999');
    await page.waitForSelector('#audit-past');
    await page.click('#audit-past a');
    await settledOn('limit=2');
    assert.equal(await rows().count(), 2);

    // The largest page the server gives.
    await openAudit('limit=1000');
    assert.equal(await rows().count(), total);
  });

  test('a device chip filters by that device, and shows its name in the filter', async () => {
    await openAudit();
    const chip = rows().filter({ hasText: 'term.info.edit' }).locator('.node-chip');
    await chip.click();
    await waitFor('the node in the address', async () => (await hashParams()).node === instances[0].id);
    await settledOn(`node=${instances[0].id}`);
    await waitFor('the named filter', async () => /设备：audit-inst-0/.test(await page.textContent('#audit-filter')));
    const shown = await shownEvents();
    assert.ok(shown.length >= 1 && shown.every((r) => /audit-inst-0/.test(r.text)), JSON.stringify(shown));
    // A node that never existed: nothing, said plainly.
    await openAudit('node=no-such-node');
    assert.equal(await page.locator('#audit-records-empty').count(), 1);
  });

  test('words for every kind of record, and the unknown shown as sent', async () => {
    await openAudit();
    const seen = await page.evaluate(async () => {
      const { describe: words } = await import('/app/audit.js');
      const { setState, state } = await import('/app/store.js');
      const was = state.lang;
      const out = {};
      const cases = {
        change: { event: 'change', c: 'admin', a: 'perm', act: 'del' },
        unknownCall: { event: 'change', c: 'x', a: 'y', act: 'z' },
        device: { event: 'device', c: 'proxy', a: '', act: 'remove', method: 'GET', path: '/proxy/remove/10.0.0.1/abc' },
        system: { event: 'system', act: 'grant_expired' },
        systemNew: { event: 'system', act: 'moved' },
        sessionBegin: { event: 'session', c: 'mctrl', act: 'begin', instances: 3 },
        session: { event: 'session', c: 'mctrl', act: 'end', instances: 3, messages: 5, bytes: 2048, seconds: 40 },
        upload: { event: 'upload', c: 'files', act: 'upload', args: { name: 'a.apk' }, size: 3 * 1024 * 1024, sha256: 'ff' },
        uploadFailed: { event: 'upload', c: 'files', act: 'upload_local', args: { path: '/tmp/x', id: '1', name: 'b.bin' }, code: 502 },
        update: { event: 'update', c: 'system', a: 'version', act: 'program', from: '1.0.0', to: '1.1.0', package: 'p.tar.gz' },
        refused: { event: 'token_refused', count: 7, routes: '/ajax.php /events' },
        unknown: { event: 'teleport', c: 'beam', a: 'me', act: 'up' },
      };
      for (const lang of ['zh', 'en']) {
        setState({ lang });
        out[lang] = Object.fromEntries(Object.entries(cases).map(([k, r]) => [k, words(r).text]));
      }
      setState({ lang: was });
      return out;
    });
    const expected = {
      zh: { change: '收回授权', unknownCall: 'x.y.z', device: '删除: GET /proxy/remove/10.0.0.1/abc', system: '授权到期', systemNew: 'moved',
        sessionBegin: '群控开始 (3 个实例)', session: '群控结束 (3 个实例, 5 条消息, 2.0 KiB, 40 秒)', upload: 'a.apk（3.0 MiB）',
        uploadFailed: 'b.bin', update: '程序从 1.0.0 更新到 1.1.0', refused: '/ajax.php /events 上被拒 7 次', unknown: 'beam.me.up' },
      en: { change: 'Revoke grants', unknownCall: 'x.y.z', device: 'Removal: GET /proxy/remove/10.0.0.1/abc', system: 'Grant expired', systemNew: 'moved',
        sessionBegin: 'Group control began (3 instances)', session: 'Group control ended (3 instances, 5 messages, 2.0 KiB, 40 s)',
        upload: 'a.apk (3.0 MiB)', uploadFailed: 'b.bin', update: 'Program updated from 1.0.0 to 1.1.0', refused: '7 refused requests on /ajax.php /events', unknown: 'beam.me.up' },
    };
    assert.deepEqual(seen, expected);
  });

  test('a file put into the share shows as its name and size', async () => {
    const form = new FormData();
    form.append('token', admin);
    form.append('file', new Blob(['x'.repeat(1500)]), 'audit-upload.txt');
    const res = await fetch(korven.url('/upload'), { method: 'POST', body: form });
    assert.equal(res.status, 200, await res.text());
    await openAudit('action=upload');
    assert.equal(await rows().count(), 1);
    assert.match(await rows().first().textContent(), /上传\s*audit-upload\.txt（1\.5 KiB）/);
  });

  test('the CSV export downloads what the filters select', async () => {
    await openAudit('uname=bob');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#audit-export')]);
    assert.match(download.suggestedFilename(), /^audit-\d{4}-\d{2}-\d{2}\.csv$/);
    const text = fs.readFileSync(await download.path(), 'utf8');
    const lines = text.trim().split(/\r?\n/);
    assert.match(lines[0], /^time,uname,utype,addr,event,c,a,act,nodes,accounts,code,msg,args/);
    assert.ok(lines.length > 1);
    assert.ok(lines.slice(1).every((l) => l.split(',')[1].replace(/"/g, '') === 'bob'), text);
    // A refused filter is shown as the list shows it.
    await openAudit('from=x');
    await page.click('#audit-export');
    await waitFor('two refusals', async () => (await page.locator('#audit-filter-error [role=alert]').count()) === 2);
    // Other filters, and both refusals are gone.
    await openAudit('uname=bob');
    assert.equal(await page.locator('#audit-filter-error [role=alert]').count(), 0);
    assert.equal(await page.locator('#audit-filter [aria-invalid=true]').count(), 0);
  });
});

describe('an ended login', () => {
  test('mid-page it ends here too, and logging in again brings back the same view', async () => {
    const p = await newPage(browser);
    await p.goto(korven.url('/#/audit?uname=admin&limit=2'));
    assert.equal(await tryLogin(p, 'admin', 'web-admin'), '');
    await p.waitForSelector('#audit-records tbody tr.rec');
    const token = await p.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
    await korven.api({ c: 'home', a: 'login_out', token });
    await p.click('.pager button:text("下一页")');
    await p.waitForSelector('#login-form');
    assert.match(await p.textContent('body'), /登录已失效|重新登录/);
    assert.equal(await tryLogin(p, 'admin', 'web-admin'), '');
    await p.waitForSelector('#audit-records tbody tr.rec');
    const q = await p.evaluate(() => location.hash);
    assert.match(q, /uname=admin/);
    assert.equal(await p.inputValue('#audit-filter input[name=uname]'), 'admin');
    // The export's own route ends it the same way.
    const again = await p.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
    await korven.api({ c: 'home', a: 'login_out', token: again });
    await p.click('#audit-export');
    await p.waitForSelector('#login-form');
    assert.match(await p.textContent('body'), /登录已失效/);
    await p.context().close();
  });
});

describe('who sees the trail', () => {
  test('an operator sees the entry and only what the server gives it; a console user has no entry', async () => {
    const ops = await newPage(browser);
    await ops.goto(korven.url('/'));
    assert.equal(await tryLogin(ops, 'ops1', 'ops1-pass-1'), '');
    assert.match(await ops.textContent('nav'), /审计/);
    await ops.click('nav >> text=审计');
    await ops.waitForSelector('#audit-records tbody tr.rec');
    const unames = await ops.$$eval('#audit-records tbody tr.rec .who-name', (as) => as.map((a) => a.textContent));
    assert.ok(unames.length > 0 && unames.every((u) => u === 'ops1'), JSON.stringify(unames));
    // The administrator's records are not there, even when asked for...
    await openAudit('uname=admin', ops);
    assert.equal(await ops.locator('#audit-records-empty').count(), 1);
    // ...until they name a device of the operators' groups.
    const group = await api({ c: 'term', a: 'tag', act: 'add', pgid: '', gname: 'audit-group' });
    assert.equal(group.code, 200, JSON.stringify(group));
    const groups = await api({ c: 'term', a: 'tag', act: 'view' });
    const gid = groups.data.find((g) => g.name === 'audit-group').id;
    const put = await api({ c: 'term', a: 'tag', act: 'addto', gid, ids: JSON.stringify([instances[0].id]) });
    assert.equal(put.code, 200, JSON.stringify(put));
    await openAudit('uname=admin&action=term.info.edit', ops);
    const seen = ops.locator('#audit-records tbody tr.rec');
    assert.equal(await seen.count(), 1);
    assert.match(await seen.textContent(), /admin.*修改设备/);
    // The device by its name, which the operator may read.
    await waitFor('the device named', async () => /audit-inst-0/.test(await seen.locator('.node-chip').textContent()));
    await ops.context().close();

    const user = await newPage(browser);
    await user.goto(korven.url('/#/audit'));
    assert.equal(await tryLogin(user, 'bob', 'bob-pass-1'), '');
    assert.doesNotMatch(await user.textContent('nav'), /审计/);
    assert.equal(await user.locator('#audit-page').count(), 0);
    await user.context().close();
  });

  test('the top bar holds every entry on one line at 1280 px, in both languages', async () => {
    await openAudit();
    for (const lang of ['zh', 'en']) {
      if ((await page.getAttribute('html', 'lang')).startsWith('zh') !== (lang === 'zh')) await page.click('#lang');
      await waitFor(lang, async () => (await page.getAttribute('html', 'lang')).startsWith(lang === 'zh' ? 'zh' : 'en'));
      const tops = await page.$$eval('header.top .brand, header.top nav a, header.top .top-right > *', (els) =>
        els.map((e) => Math.round(e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2)));
      assert.ok(tops.length >= 14, String(tops));
      assert.ok(Math.max(...tops) - Math.min(...tops) <= 2, `${lang}: entries on several lines: ${tops}`);
      // A text missing from a table shows its key.
      assert.doesNotMatch(await page.textContent('body'), /\b(audit|hist|nav)\.[a-zA-Z]/, lang);
      await screenshot(page, `audit-${lang}-1280`);
      await page.setViewportSize({ width: 768, height: 900 });
      await screenshot(page, `audit-${lang}-768`);
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    await page.click('#lang');
  });
});

describe('an account\'s activity', () => {
  test('lists the account\'s own records and opens them in the audit page', async () => {
    await page.goto(korven.url('/#/accounts'));
    await page.locator('#accounts tr[data-id="bob"]').getByRole('button', { name: '操作记录' }).click();
    await page.waitForSelector('#activity-records tbody tr.rec');
    const who = await page.$$eval('#activity-records tbody tr.rec', (rs) => rs.map((r) => r.textContent));
    // Records of bob: its failed login (the account added by admin is
    // admin's record, naming bob, and not bob's).
    assert.ok(who.length >= 1 && who.every((x) => /bob/.test(x)), JSON.stringify(who));
    assert.ok(await page.locator('#activity-records tr.rec.fail').count() >= 1);
    await screenshot(page, 'account-activity');
    await page.click('#activity a:text("在审计页中打开")');
    await waitFor('the audit page for bob', async () => (await hashParams()).uname === 'bob');
    await page.waitForSelector('#audit-records tbody tr.rec');
    assert.equal(await page.locator('dialog[open]').count(), 0);
  });
});

describe('an instance\'s history', () => {
  test('shows who held it on a timeline, and what happened to it', async () => {
    const id = instances[1].id;
    const granted = await api({ c: 'admin', a: 'perm', act: 'add', uname: 'bob', ptype: 'android', ids: JSON.stringify([id]), expireat: '0', ttime: '0' });
    assert.equal(granted.code, 200, JSON.stringify(granted));
    const renamed = await api({ c: 'term', a: 'info', act: 'edit', id, name: 'audit-inst-1', desc: '' });
    assert.equal(renamed.code, 200, JSON.stringify(renamed));
    // Its holder drives it through a device route.
    const bob = await apiLogin(korven, 'bob', 'bob-pass-1');
    await fetch(korven.url(`/sync/screenshot/${instances[1].hip}/${encodeURIComponent(id)}?token=${bob}`)).then((r) => r.text());
    await page.goto(korven.url(`/#/instance?id=${encodeURIComponent(id)}`));
    await page.click('#tab-history');
    await waitFor('the tab in the address', async () => (await hashParams()).tab === 'history');
    const grant = page.locator('#grant-history tr[data-uname="bob"]');
    await grant.waitFor();
    assert.equal(await grant.getAttribute('data-state'), 'active');
    assert.match(await grant.textContent(), /admin/);
    assert.equal(await page.locator('#grant-timeline .tl-bar[data-uname="bob"]').count(), 1);
    await page.waitForSelector('#history-records tbody tr.rec');
    const kinds = await page.$$eval('#history-records tbody tr.rec .kind', (ks) => ks.map((k) => k.className));
    assert.ok(kinds.some((k) => /kind-grant/.test(k)), String(kinds));
    assert.ok(kinds.some((k) => /kind-change/.test(k)), String(kinds));
    const drive = page.locator('#history-records tbody tr.rec', { has: page.locator('.kind-drive') });
    assert.match(await drive.textContent(), /bob.*调用: GET \/sync\/screenshot\//);
    assert.match(await page.textContent('#history-path'), /bench/);
    await screenshot(page, 'instance-history');
    // The tab survives a reload.
    await page.reload();
    await page.waitForSelector('#grant-history tr[data-uname="bob"]');
  });

  test('a removed instance keeps its history: the grant revoked, the removal among what happened', async () => {
    const id = instances[1].id;
    const revoked = await api({ c: 'admin', a: 'perm', act: 'del', uname: 'bob', ids: JSON.stringify([id]) });
    assert.equal(revoked.code, 200, JSON.stringify(revoked));
    await page.click('#tab-overview');
    await page.waitForSelector('#instance-facts');
    await page.click('#remove-open');
    await page.click('#remove-confirm');
    await page.waitForSelector('#instance-gone', { timeout: 60000 });
    await page.click('#tab-history');
    await page.waitForSelector('#history-path .notice');
    assert.match(await page.textContent('#history-path'), /audit-inst-1.*已不存在/);
    // Still called by its last name.
    assert.match(await page.textContent('#instance-page h1'), /audit-inst-1/);
    const grant = page.locator('#grant-history tr[data-uname="bob"]');
    await grant.waitFor();
    assert.equal(await grant.getAttribute('data-state'), 'revoked');
    // The removal is among what happened to it, in words.
    const removal = page.locator('#history-records tbody tr.rec[data-event=device]', { hasText: 'proxy.remove' });
    assert.match(await removal.textContent(), /删除: GET \/proxy\/remove\//);
    await screenshot(page, 'instance-history-gone');
  });

  test('a node that never existed answers with an empty history', async () => {
    await page.goto(korven.url('/#/instance?id=no-such-node&tab=history'));
    await page.waitForSelector('#history-path .notice');
    assert.match(await page.textContent('#history-path'), /已不存在/);
    assert.equal(await page.locator('#grant-history tr[data-uname]').count(), 0);
  });
});
