// The system page against the real korven and a stand-in for the vendor's
// version service: versions shown, a check for updates that finds the newly
// announced version and images, the system messages, and customer data.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { adminConsole, screenshot, waitFor } from './harness.mjs';

// Answers the information request with whatever the test announces.
class VersionService {
  constructor() {
    this.requests = 0;
    this.data = {};
    this.server = http.createServer((req, res) => {
      if (req.url.startsWith('/api/api.php')) {
        this.requests++;
        if (this.down) {
          res.statusCode = 503;
          res.end('maintenance');
          return;
        }
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ code: '200', msg: 'ok', data: this.data }));
        return;
      }
      res.statusCode = 404;
      res.end('no such package');
    });
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return `http://127.0.0.1:${this.server.address().port}/api/api.php?type=vestral_info`;
  }

  close() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

const image = (name, os) => ({ name, image: `registry.example.com/android/${name}:${os}`, ttype: ['q1', 'rk3588'], os_ver: os });

let service;
let korven;
let browser;
let page;

before(async () => {
  service = new VersionService();
  // Announces what is installed: nothing to do at start.
  service.data = { ver_info: { ver: '1.0.0', resver: '1.1.0' }, orb_sdk: {}, android_img: [image('a11', '11')] };
  const url = await service.listen();
  ({ korven, browser, page } = await adminConsole({ KORVEN_VERSION_INFO_URL: url }));
});

after(async () => {
  await browser?.close();
  await korven?.close();
  await service?.close();
});

test('versions are shown, and a check finds what the version service announces since', async () => {
  await page.goto(korven.url('/#/system'));
  await page.waitForSelector('#nowver');
  assert.equal(await page.textContent('#nowver'), '1.0.0');
  assert.equal(await page.textContent('#newver'), '1.0.0');
  assert.equal(await page.textContent('#rver'), '1.1.0');
  assert.match(await page.textContent('#mver'), /^\d+\.\d+\.\d+$/);
  assert.equal(await page.isDisabled('#run-update'), true);
  await waitFor('the image list', async () => /a11/.test(await page.textContent('#images')));
  // The first start's notice about the initial administrator.
  await waitFor('the messages', async () => /初次启动创建初始管理员帐号:admin/.test(await page.textContent('#messages')));

  await page.click('#check-update');
  await waitFor('the answer', async () => (await page.textContent('#version-note')) === '当前已是最新版本');

  const before = service.requests;
  service.data = {
    ver_info: { ver: '1.2.0', url: 'http://127.0.0.1:1/none.zip', size: 10, hash: '00', resver: '1.1.0' },
    orb_sdk: {},
    android_img: [image('a11', '11'), image('a13', '13')],
  };
  await page.click('#check-update');
  await waitFor('the new version', async () => (await page.textContent('#version-note')) === '发现新版本 1.2.0');
  assert.ok(service.requests > before, 'the check did not ask the version service');
  assert.equal(await page.textContent('#newver'), '1.2.0');
  assert.match(await page.textContent('#newer'), /1\.2\.0/);
  assert.equal(await page.isDisabled('#run-update'), false);
  // The images are read again when the page is opened again.
  await page.reload();
  await waitFor('the new image', async () => /a13/.test(await page.textContent('#images')));
  await screenshot(page, 'system');
});

test('a failed update says why and keeps the server running', async () => {
  // The announced package cannot be downloaded.
  await page.click('#run-update');
  await page.click('#run-update-yes');
  await waitFor('the failure', async () => /更新失败/.test(await page.textContent('#versions')), 30000);
  const answer = await korven.api({ c: 'home', a: 'login', adminname: 'admin', password: 'web-admin' });
  assert.equal(answer.code, 200);
});

test('a check that cannot ask the version service says so, and since when the shown versions are', async () => {
  service.down = true;
  try {
    await page.click('#check-update');
    const note = page.locator('#version-note');
    await waitFor('the failed check', async () => /无法从版本服务获取最新信息/.test(await note.textContent()));
    const text = await note.textContent();
    assert.doesNotMatch(text, /当前已是最新版本/);
    // The time of the last good answer, as the server shows times.
    assert.match(text, /\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/);
    assert.equal(await page.textContent('#newver'), '1.2.0', 'the last good answer stays');
  } finally {
    service.down = false;
  }
});

test('customer data of a kind is added, edited and deleted', async () => {
  await page.fill('#cdata-kind input[name=dtype]', 'contacts');
  await page.click('#cdata-kind button[type=submit]');
  await page.waitForSelector('#cdata >> text=类别“contacts”下没有数据');
  await page.click('#cdata-add');
  await page.fill('#cdata-form input[name=name]', 'night desk');
  await page.fill('#cdata-form textarea[name=data]', '电话 110\nline 2');
  await page.click('#cdata-form button[type=submit]');
  await page.waitForSelector('#cdata-form', { state: 'detached' });
  await waitFor('the record', async () => /night desk/.test(await page.textContent('#cdata')));
  // A reset of the stream reads the kind on screen again, not the first one.
  await page.evaluate(async () => {
    const { reset } = await import('/app/events.js');
    reset('test');
  });
  await page.waitForTimeout(500);
  assert.match(await page.textContent('#cdata'), /night desk/);
  const stored = await korven.api({ c: 'system', a: 'customer_data', act: 'lst', dtype: 'contacts',
    token: await page.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token) });
  assert.equal(stored.count, 1);
  assert.equal(stored.data[0].data, '电话 110\nline 2');

  await page.click('#cdata button:has-text("编辑")');
  await waitFor('the edit form', async () => (await page.inputValue('#cdata-form input[name=name]').catch(() => '')) === 'night desk');
  await page.fill('#cdata-form input[name=name]', 'day desk');
  await page.click('#cdata-form button[type=submit]');
  await page.waitForSelector('#cdata-form', { state: 'detached' });
  await waitFor('the new name', async () => /day desk/.test(await page.textContent('#cdata')));
  await page.click('#cdata button:has-text("删除")');
  await page.waitForSelector('#cdata >> text=类别“contacts”下没有数据');
});

test('the page reads in English as well', async () => {
  await page.click('#lang');
  try {
    await page.waitForSelector('h1:has-text("System")');
    const text = await page.textContent('main');
    assert.doesNotMatch(text, /\b(sys|cdata|files)\.[a-zA-Z]/);
    assert.match(text, /Check for updates/);
    await page.goto(korven.url('/#/files'));
    await page.waitForSelector('h1:has-text("Shared files")');
    assert.doesNotMatch(await page.textContent('main'), /\b(sys|cdata|files)\.[a-zA-Z]/);
  } finally {
    await page.click('#lang');
  }
});
