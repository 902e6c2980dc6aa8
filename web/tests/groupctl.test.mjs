// Group control against the real korven and a simulated fleet whose
// instances count the datagrams they receive: what the operator types
// reaches the chosen instances, and only those.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEVSIM_KORVEN_ENV, Devsim, adminConsole, apiLogin, freePort, screenshot, sleep, waitFor,
} from './harness.mjs';

let korven;
let browser;
let page;
let sim;
let fleet;

async function control(method, p) {
  const res = await fetch(sim.controlUrl + p, { method });
  return res.json();
}

const decode = (hex) => Buffer.from(hex, 'hex').toString('utf8');

before(async () => {
  sim = new Devsim({ clusters: 1, cores: 2, instances: 2, controlPort: await freePort() });
  fleet = await sim.ready();
  ({ korven, browser, page } = await adminConsole(DEVSIM_KORVEN_ENV));
  const admin = await apiLogin(korven, 'admin', 'web-admin');
  const added = await korven.api({ c: 'term', a: 'info', act: 'add', ttype: 'z36', ip: fleet.clusters[0].ip, name: 'rack-g', token: admin });
  assert.equal(added.code, 200, JSON.stringify(added));
});

after(async () => {
  await browser?.close();
  await korven?.close();
  await sim?.close();
});

test('group control delivers a typed key to the chosen instances only', async () => {
  const cores = [];
  for (const c of fleet.clusters[0].cores) {
    const detail = await control('GET', `/devices/${c.ip}`);
    cores.push({ ip: c.ip, instances: detail.instances.map((i) => i.ip) });
  }
  const all = cores.flatMap((c) => c.instances);
  assert.equal(all.length, 4);
  await page.goto(korven.url('/#/groupctl'));
  const hostRow = (ip) => page.locator(`#hosts tr.host-row[data-ip="${ip}"]`);
  // One instance of each core: a group that crosses cores, and one of each
  // core left out.
  const chosen = [cores[0].instances[0], cores[1].instances[1]];
  for (const c of cores) {
    await waitFor(`core ${c.ip} with its instances`, async () => (await hostRow(c.ip).count()) === 1, 120000);
    await hostRow(c.ip).locator('button[aria-expanded]').click();
  }
  for (const ip of chosen) {
    const box = page.locator(`#hosts li[data-ip="${ip}"] input[type=checkbox]`);
    await waitFor(`instance ${ip} listed`, async () => (await box.count()) === 1, 120000);
    await box.check();
  }
  assert.equal(await page.getAttribute('#picked-count', 'data-count'), '2');
  await screenshot(page, 'groupctl-choose');

  await control('DELETE', '/datagrams');
  await page.click('#gc-begin');
  await page.waitForSelector('#groupctl-page[data-greeted="true"]');
  // The hello that attached the connection went to the group as well.
  const counts = async () => {
    const per = (await control('GET', '/datagrams')).instances || {};
    return Object.fromEntries(all.map((ip) => [ip, per[ip] || { count: 0 }]));
  };
  await waitFor('the hello', async () => {
    const c = await counts();
    return chosen.every((ip) => c[ip].count === 1);
  });

  await page.focus('#gc-keys');
  await page.keyboard.press('a');
  await waitFor('the key at both chosen instances', async () => {
    const c = await counts();
    return chosen.every((ip) => c[ip].count === 2);
  });
  // Datagrams are sent at once; a moment more for any stray one.
  await sleep(300);
  const c = await counts();
  for (const ip of all) {
    if (!chosen.includes(ip)) {
      assert.equal(c[ip].count, 0, `instance ${ip} was not chosen`);
      continue;
    }
    assert.equal(c[ip].count, 2, ip);
    assert.deepEqual(JSON.parse(decode(c[ip].last_hex)), { v: 1, type: 'key', keycode: 29, key: 'a', meta: 0 });
  }

  // Text goes the same way, as one message.
  await page.fill('#gc-text', '你好 web');
  await page.press('#gc-text', 'Enter');
  await waitFor('the text', async () => {
    const t = await counts();
    return chosen.every((ip) => t[ip].count === 3);
  });
  for (const ip of chosen) {
    assert.deepEqual(JSON.parse(decode((await counts())[ip].last_hex)), { v: 1, type: 'text', text: '你好 web' });
  }
  await screenshot(page, 'groupctl');

  // After the end, a key goes nowhere: the page leaves the input behind.
  await page.click('#gc-end');
  await page.waitForSelector('#groupctl-page[data-phase="idle"]');
  assert.equal(await page.locator('#gc-keys').count(), 0);
});

test('long text is split into messages that each fit one datagram', async () => {
  const parts = await page.evaluate(async () => {
    const m = await import('/app/lib/groupctl-messages.js');
    const text = '界'.repeat(700) + '"\n'.repeat(200) + '😀'.repeat(300);
    const msgs = m.textMessages(text);
    const enc = new TextEncoder();
    return {
      sizes: msgs.map((x) => enc.encode(x).length),
      joined: msgs.map((x) => JSON.parse(x).text).join('') === text,
      limit: m.MAX_MESSAGE_BYTES,
    };
  });
  assert.ok(parts.sizes.length > 1);
  assert.ok(parts.joined, 'the pieces join to the text');
  for (const s of parts.sizes) assert.ok(s <= parts.limit, `message of ${s} bytes`);
});
