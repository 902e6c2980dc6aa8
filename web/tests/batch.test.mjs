// Instance batches and the instance page against the real korven, a
// simulated fleet and a version service that announces the Android images:
// a batch create shows the new instances live, and an instance's own page
// reads its core's list through the device routes and removes it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  DEVSIM_KORVEN_ENV, Devsim, SDK_IMAGE, adminConsole, apiLogin, freePort, screenshot, waitFor,
} from './harness.mjs';

// The cores already hold the SDK's image, so a batch naming it needs no
// registry: the image download has tests of its own, this one is about the
// console.
const IMAGES = [
  { name: 'Android 13 (web)', image: SDK_IMAGE, ttype: ['z36', 'single'], os_ver: '13' },
  { name: 'Android 11', image: 'registry.example.com/korven/android:a11_1.0', ttype: ['single'], os_ver: '11' },
];

let service;
let korven;
let browser;
let page;
let sim;
let fleet;
let admin;

// The vendor's version service as korven reads it: no newer program or
// resources, only the image list.
function startVersionService() {
  const body = JSON.stringify({
    code: '200', msg: 'ok',
    data: { ver_info: { ver: '', resver: '' }, orb_sdk: null, android_img: IMAGES },
  });
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const lst = async (ttype) => (await korven.api({ c: 'term', a: 'lst', ttype, token: admin })).data || [];

before(async () => {
  service = await startVersionService();
  sim = new Devsim({ clusters: 1, cores: 2, instances: 1, controlPort: await freePort() });
  fleet = await sim.ready();
  ({ korven, browser, page } = await adminConsole({
    ...DEVSIM_KORVEN_ENV,
    KORVEN_VERSION_INFO_URL: `http://127.0.0.1:${service.address().port}/api/api.php?type=vestral_info`,
  }));
  admin = await apiLogin(korven, 'admin', 'web-admin');
  const added = await korven.api({ c: 'term', a: 'info', act: 'add', ttype: 'z36', ip: fleet.clusters[0].ip, name: 'rack-b', token: admin });
  assert.equal(added.code, 200, JSON.stringify(added));
});

after(async () => {
  await browser?.close();
  await korven?.close();
  await sim?.close();
  service?.close();
});

test('a batch create shows the new instances', async () => {
  const [core1, core2] = fleet.clusters[0].cores;
  await page.goto(korven.url('/#/batch'));
  // The image list comes from the version service, in its order.
  await page.waitForSelector(`#image option[value="${IMAGES[1].image}"]`, { state: 'attached' });
  const options = await page.$$eval('#image option', (os) => os.map((o) => o.value));
  assert.deepEqual(options, [...IMAGES.map((i) => i.image), '']);
  // Both cores are listed once provisioned, with their one instance.
  const hostRow = (ip) => page.locator(`#hosts tr.host-row[data-ip="${ip}"]`);
  for (const c of [core1, core2]) {
    await waitFor(`core ${c.ip} normal`, async () => (await hostRow(c.ip).locator('[data-status="3"]').count()) === 1, 120000);
  }
  await screenshot(page, 'batch');

  await page.selectOption('#image', SDK_IMAGE);
  await page.fill('#batch-form input[name=num]', '2');
  await page.fill('#batch-form input[name=pre_name]', 'web');
  await hostRow(core1.ip).locator('input[type=checkbox]').check();
  assert.equal(await page.getAttribute('#picked-count', 'data-count'), '1');
  await page.click('#batch-submit');

  // The new instances appear under the chosen core without a reload.
  const coreId = await hostRow(core1.ip).getAttribute('data-id');
  const fresh = page.locator(`#batch-progress li[data-id="${coreId}"] li.new-instance`);
  await waitFor('two new instances', async () => (await fresh.count()) === 2, 90000);
  const names = (await fresh.locator('a').allTextContents()).sort();
  assert.deepEqual(names, ['web_2', 'web_3']);
  // The core ends the batch normal again, and only it grew.
  await waitFor('core normal again', async () =>
    (await page.locator(`#batch-progress li[data-id="${coreId}"] > [data-status="3"]`).count()) === 1, 60000);
  const core2Id = await hostRow(core2.ip).getAttribute('data-id');
  assert.equal((await lst(core2Id)).length, 1);
  assert.equal((await lst(coreId)).length, 3);
  await screenshot(page, 'batch-sent');
  await page.setViewportSize({ width: 820, height: 1180 });
  await screenshot(page, 'batch-tablet');
  await page.setViewportSize({ width: 1280, height: 800 });

  // The same page in English, every text from the English table.
  await page.click('#lang');
  await page.waitForSelector('#batch-page h1:text("Instance batches")');
  const texts = await page.locator('#batch-page').innerText();
  assert.doesNotMatch(texts, /\b(batch|inst|gc)\.[a-zA-Z]+/);
  await screenshot(page, 'batch-en');
  await page.click('#lang');
});

test('a batch update sends the chosen instance, and only it, to its core', async () => {
  const core1 = fleet.clusters[0].cores[0];
  await fetch(`${sim.controlUrl}/requests/${core1.ip}`, { method: 'DELETE' });
  await page.goto(korven.url('/#/batch?act=update'));
  await page.waitForSelector('#tab-update[aria-selected="true"]');
  const hostRow = page.locator(`#hosts tr.host-row[data-ip="${core1.ip}"]`);
  await hostRow.locator('button[aria-expanded]').click();
  const box = page.locator('#hosts li', { hasText: 'web_3' }).locator('input[type=checkbox]');
  await box.check();
  assert.equal(await page.getAttribute('#picked-count', 'data-count'), '1');
  await page.click('#batch-submit');
  await page.waitForSelector('#batch-progress li');
  const updates = await waitFor('the update call', async () => {
    const log = await (await fetch(`${sim.controlUrl}/requests/${core1.ip}`)).json();
    const found = log.requests.filter((r) => r.target.startsWith('/update/'));
    return found.length ? found : null;
  }, 60000);
  assert.equal(updates.length, 1);
  assert.equal(updates[0].method, 'POST');
  assert.equal(updates[0].target, `/update/${core1.ip}/web_3?image_addr=${encodeURIComponent(SDK_IMAGE)}`);
});

test("an instance's own page reads its core through the device routes and removes it", async () => {
  // The second core's own instance: the batch above left that core alone.
  const core2 = fleet.clusters[0].cores[1];
  await page.goto(korven.url('/#/batch'));
  const hostRow = page.locator(`#hosts tr.host-row[data-ip="${core2.ip}"]`);
  await hostRow.waitFor();
  const coreId = await hostRow.getAttribute('data-id');
  const [target] = await lst(coreId);
  assert.equal(target?.name, 'android_1');
  await page.goto(korven.url(`/#/instance?id=${encodeURIComponent(target.id)}`));
  await page.waitForSelector('#instance-facts');
  // The core's own list, with this instance marked.
  const mine = page.locator(`#device-list tr[data-cid="${target.cid}"]`);
  await mine.waitFor();
  assert.equal(await mine.getAttribute('aria-current'), 'true');
  assert.equal(await page.locator('#device-list tbody tr').count(), 1);
  assert.equal(await page.getAttribute('#web-view', 'href'), `http://${target.ip}:${target.webrtc}/`);
  await screenshot(page, 'instance');

  await page.click('#remove-open');
  await page.click('#remove-confirm');
  await page.waitForSelector('#instance-gone', { timeout: 60000 });
  assert.equal(await page.getAttribute('#instance-page', 'data-gone'), 'true');
  assert.deepEqual(await lst(coreId), []);
});
