// The share page against the real korven: an upload shows its progress and
// lands in the listing, the share's directories can be walked, and what is
// listed downloads byte for byte.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { adminConsole, screenshot, waitFor } from './harness.mjs';

let korven;
let browser;
let page;

before(async () => {
  ({ korven, browser, page } = await adminConsole());
});

after(async () => {
  await browser?.close();
  await korven?.close();
});

const listed = () => page.$$eval('#share-list tbody tr[data-path]', (rows) => rows.map((r) => r.dataset.path));

test('an upload shows progress and the file appears in the share listing', async () => {
  await page.goto(korven.url('/#/files'));
  await page.waitForSelector('#share-list');
  // A slow uplink, so that the upload takes long enough to be watched.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1.5 * 1024 * 1024,
  });
  const body = crypto.randomBytes(5 * 1024 * 1024);
  await page.setInputFiles('#upload-input', { name: 'firmware 1.bin', mimeType: 'application/octet-stream', buffer: body });

  const row = '#uploads li[data-name="firmware 1.bin"]';
  const seen = new Set();
  await waitFor('the upload to finish', async () => {
    const v = await page.$eval(row, (li) => ({ state: li.dataset.state, pct: li.querySelector('progress')?.value }));
    if (v.pct !== undefined) seen.add(v.pct);
    return v.state === 'done' || v.state === 'failed' ? v : null;
  }, 60000);
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  assert.equal(await page.$eval(row, (li) => li.dataset.state), 'done', await page.textContent(row));
  const between = [...seen].filter((p) => p > 0 && p < 100);
  assert.ok(between.length >= 2, `progress seen: ${[...seen].sort((a, b) => a - b).join(' ')}`);

  await waitFor('the file in the listing', async () => (await listed()).includes('firmware 1.bin'));
  const got = await page.evaluate(async () => {
    const a = document.querySelector('#share-list tr[data-path="firmware 1.bin"] a[download]');
    const res = await fetch(a.href);
    const digest = await crypto.subtle.digest('SHA-256', await res.arrayBuffer());
    return { href: a.getAttribute('href'), sha: [...new Uint8Array(digest)].map((x) => x.toString(16).padStart(2, '0')).join('') };
  });
  assert.equal(got.href, '/share/firmware%201.bin');
  assert.equal(got.sha, crypto.createHash('sha256').update(body).digest('hex'), 'the download differs from the upload');
  assert.equal(await page.textContent('#share-list tr[data-path="firmware 1.bin"] td:nth-child(2)'), '5.0 MB');
  await screenshot(page, 'files');
});

test('directories of the share are walked, and a second upload of a name asks first', async () => {
  const share = path.join(korven.dir, 'share');
  fs.mkdirSync(path.join(share, 'images/v2'), { recursive: true });
  fs.writeFileSync(path.join(share, 'images/a.tar'), 'archive a');
  fs.writeFileSync(path.join(share, 'images/v2/b.tar'), 'archive b');
  await page.click('text=刷新');
  await waitFor('the directory', async () => (await listed()).includes('images'));
  await page.click('#share-list a:has-text("images/")');
  await waitFor('its entries', async () => String(await listed()) === 'images/v2,images/a.tar');
  await page.click('#share-list a:has-text("v2/")');
  await waitFor('the deeper entry', async () => String(await listed()) === 'images/v2/b.tar');
  assert.equal(await page.textContent('.crumbs'), '共享目录 / images / v2');
  const text = await page.evaluate(async () =>
    (await fetch(document.querySelector('#share-list a[download]').href)).text());
  assert.equal(text, 'archive b');

  // Back at the top, the same name again: nothing is sent before the answer.
  await page.click('.crumbs a:has-text("共享目录")');
  await waitFor('the top', async () => (await listed()).includes('firmware 1.bin'));
  await page.setInputFiles('#upload-input', { name: 'firmware 1.bin', mimeType: 'text/plain', buffer: Buffer.from('v2') });
  await page.waitForSelector('dialog >> text=替换并上传');
  await page.click('dialog >> text=取消');
  assert.equal(fs.statSync(path.join(share, 'firmware 1.bin')).size, 5 * 1024 * 1024);
  await page.setInputFiles('#upload-input', { name: 'firmware 1.bin', mimeType: 'text/plain', buffer: Buffer.from('v2') });
  await page.click('dialog >> text=替换并上传');
  await waitFor('the replaced file', () => fs.readFileSync(path.join(share, 'firmware 1.bin'), 'utf8') === 'v2');
});

test('a refused login ends at the login screen instead of a broken page', async () => {
  const token = await page.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
  await korven.api({ c: 'home', a: 'login_out', token });
  // The ended session also closes the page's event stream, so the console
  // may be back at the login screen before the upload is tried; an upload
  // tried before that is refused and ends there too.
  const first = await page.waitForSelector('#login-form, #upload-input');
  if ((await first.evaluate((e) => e.id)) === 'upload-input') {
    await page
      .setInputFiles('#upload-input', { name: 'late.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }, { timeout: 5000 })
      .catch(() => {}); // gone meanwhile: the login screen came first
  }
  await page.waitForSelector('#login-form');
  assert.equal(fs.existsSync(path.join(korven.dir, 'share/late.txt')), false);
});
