// The accounts page against the real korven: accounts are added, edited,
// disabled and given new passwords, and console users get instances granted,
// changed and revoked, which they see live.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEVSIM_KORVEN_ENV, Devsim, adminConsole, newPage, screenshot, tryLogin, waitFor,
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

const accountRow = (name) => page.locator(`#accounts tr[data-id="${name}"]`);

// A second browser window for the console user.
async function asUser(name, password) {
  const p = await newPage(browser);
  await p.goto(korven.url('/'));
  const refusal = await tryLogin(p, name, password);
  return { page: p, refusal };
}

describe('accounts', () => {
  test('an added console user can log in; disabled it cannot; a reset password works', async () => {
    await page.goto(korven.url('/#/accounts'));
    await page.waitForSelector('#accounts tr[data-id="admin"]');
    await page.click('#add-account-open');
    await page.fill('#add-account input[name=adminname]', 'alice');
    // A password like the name is refused with the rule, and nothing is added.
    await page.fill('#add-account input[name=password]', 'ALICE');
    await page.click('#add-account button[type=submit]');
    assert.match(await page.textContent('#add-account [role=alert]'), /密码至少8个字符，且不能与帐号相同/);
    await page.fill('#add-account input[name=password]', 'alice-pw-1');
    await page.fill('#add-account input[name=realname]', '测试用户');
    await page.selectOption('#add-account select[name=admin_type]', '3');
    await page.click('#add-account button[type=submit]');
    await accountRow('alice').waitFor();
    assert.match(await accountRow('alice').textContent(), /测试用户.*普通用户.*已启用/);
    await screenshot(page, 'accounts');

    let user = await asUser('alice', 'alice-pw-1');
    assert.equal(user.refusal, '');
    await user.page.context().close();

    await accountRow('alice').getByRole('button', { name: '停用' }).click();
    await waitFor('disabled', async () => /已停用/.test(await accountRow('alice').textContent()));
    user = await asUser('alice', 'alice-pw-1');
    assert.match(user.refusal, /已停用/);
    await user.page.context().close();

    await accountRow('alice').getByRole('button', { name: '启用' }).click();
    await accountRow('alice').getByRole('button', { name: '重置密码' }).click();
    await page.fill('#reset-password input[name=password]', '1234567');
    await page.click('#reset-password button[type=submit]');
    assert.match(await page.textContent('#reset-password [role=alert]'), /密码至少8个字符/);
    await page.fill('#reset-password input[name=password]', 'alice-pw-2');
    await page.click('#reset-password button[type=submit]');
    await page.waitForSelector('#reset-password', { state: 'detached' });
    user = await asUser('alice', 'alice-pw-2');
    assert.equal(user.refusal, '');
    await user.page.context().close();
  });

  test('the filters find accounts by exact name, type and status', async () => {
    await page.goto(korven.url('/#/accounts'));
    await page.fill('#account-filter input[name=adminname]', 'ALICE');
    await page.click('#account-filter button[type=submit]');
    await waitFor('no rows', async () => (await page.locator('#accounts tbody tr').count()) === 0);
    await page.fill('#account-filter input[name=adminname]', '');
    await page.selectOption('#account-filter select[name=type]', '1');
    await page.click('#account-filter button[type=submit]');
    await waitFor('only admin', async () => (await page.locator('#accounts tbody tr').count()) === 1);
    await accountRow('admin').waitFor();
  });
});

describe('grants', () => {
  let sim;
  before(async () => {
    sim = new Devsim({ singles: 1, instances: 3 });
    const fleet = await sim.ready();
    // The single board is added through the API here; the device page has
    // its own test.
    const token = await page.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
    const added = await korven.api({ c: 'term', a: 'info', act: 'add', ttype: 'single', ip: fleet.singles[0].ip, name: 'bench', token });
    assert.equal(added.code, 200, JSON.stringify(added));
    await waitFor('three running instances', async () => {
      const found = await korven.api({ c: 'term', a: 'search', ttype: 'android', rand: String(Date.now()), token });
      return found.count === 3 && found.data.every((n) => n.status === 3);
    }, 90000);
  });
  after(async () => sim?.close());

  test('a console user sees exactly its two granted instances and loses one live when it is revoked', async () => {
    await page.goto(korven.url('/#/accounts'));
    // The page keeps the filter of the test before (only administrators).
    await page.selectOption('#account-filter select[name=type]', '');
    await page.click('#account-filter button[type=submit]');
    await accountRow('alice').getByRole('button', { name: '实例授权' }).click();
    await page.getByRole('button', { name: '授权实例' }).click();
    await page.waitForSelector('#add-grant .pick-list input');
    await page.locator('#add-grant .pick-list input').nth(0).check();
    await page.locator('#add-grant .pick-list input').nth(1).check();
    await page.click('#add-grant button[type=submit]');
    await waitFor('two grants', async () => (await page.locator('#grants tbody tr[data-id]').count()) === 2);
    await screenshot(page, 'grants');

    const granted = (await page.$$eval('#grants tbody tr[data-id]', (rs) => rs.map((r) => r.dataset.id))).sort();
    const user = await asUser('alice', 'alice-pw-2');
    assert.equal(user.refusal, '');
    const seen = () => user.page.$$eval('#mine tbody tr[data-id]', (rs) => rs.map((r) => r.dataset.id).sort());
    await user.page.click('nav >> text=我的实例');
    await user.page.waitForSelector('#mine tr[data-id]');
    await user.page.waitForSelector('#conn[data-conn=live]');
    assert.deepEqual(await seen(), granted);

    const first = page.locator('#grants tbody tr[data-id]').first();
    const revoked = await first.getAttribute('data-id');
    await first.getByRole('button', { name: '收回' }).click();
    await waitFor('one grant', async () => (await page.locator('#grants tbody tr[data-id]').count()) === 1);
    const kept = granted.filter((id) => id !== revoked);
    await waitFor('the user to lose it', async () => JSON.stringify(await seen()) === JSON.stringify(kept));
    await user.page.context().close();
  });

  test('a grant end time is changed and kept', async () => {
    const grant = page.locator('#grants tbody tr[data-id]').first();
    await grant.getByRole('button', { name: '修改' }).click();
    await page.fill('#edit-grant input[name=expireat]', '2031-05-06T07:08');
    await page.click('#edit-grant button[type=submit]');
    await waitFor('the new end', async () => /2031-05-06 07:08/.test(await grant.textContent()));
  });
});
