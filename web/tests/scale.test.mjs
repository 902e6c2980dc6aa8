// A large fleet in the device tree: 100 cluster boards of 10 cores with 10
// instances each (1,000 cores, 10,000 instances) in korven's tree file, the
// console opening it, and 100 events a second from real edits through the
// management API. Prints the figures (render times, event-to-screen delays);
// only what must hold whatever the machine's speed is asserted: every row
// is there, and an event renders the rows it changed, not the tree.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Korven, launchBrowser, login, newPage, sleep, waitFor } from './harness.mjs';

const BOARDS = 100;
const CORES = 10;
const INSTANCES = 10;

// Addresses nothing answers on, apart from every other test's networks: the
// start-up checks find the boards and cores unreachable and keep their nodes.
const ip = (b, c, i) => `127.250.${b}.${c * 16 + i + 1}`;

function seedTree(dir) {
  const info = (id, type, name, addr, status, index = 0, hip = '') => ({
    id, cid: '', name, ip: addr, desc: '', type, status, index, webrtc: 0, apiport: 0, ctrport: 0, hip, acc: '',
  });
  const boards = [];
  for (let b = 0; b < BOARDS; b++) {
    const cores = [];
    for (let c = 0; c < CORES; c++) {
      const coreIp = ip(b, c, 15);
      const instances = [];
      for (let i = 0; i < INSTANCES; i++) {
        instances.push({ info: info(`b${b}c${c}i${i}`, 0x404, `android-${b}-${c}-${i}`, ip(b, c, i), 3, i, coreIp), childs: [] });
      }
      cores.push({ info: info(`b${b}c${c}`, 0x1205, `Core_${c + 1}`, coreIp, 3, c + 1, ip(b, 15, 0)), childs: instances });
    }
    boards.push({ info: info(`b${b}`, 0x2102, `rack-${String(b).padStart(3, '0')}`, ip(b, 15, 0), 3), childs: cores });
  }
  const tree = { nodes: [{ info: info('z36', 1, 'z36', '', 0), childs: boards }] };
  fs.mkdirSync(path.join(dir, 'config'), { recursive: true });
  // JSON is YAML too.
  fs.writeFileSync(path.join(dir, 'config/Terms.yaml'), JSON.stringify(tree));
}

let korven;
let browser;
let page;
let token;

before(async () => {
  korven = new Korven({ KORVEN_INIT_ADMIN_PWD: 'web-admin' });
  seedTree(korven.dir);
  await korven.start();
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(korven.url('/'));
  await login(page, 'admin', 'web-admin');
  token = await page.evaluate(() => JSON.parse(localStorage.getItem('korven.session')).token);
});

after(async () => {
  await browser?.close();
  await korven?.close();
});

const figures = [];
const report = (what, value) => {
  figures.push(`${what}: ${value}`);
  console.log(`fleet figure: ${what}: ${value}`);
};

// Counts the renders of tree rows from now on (a row that the diff skips
// is not rendered).
async function countRenders() {
  await page.evaluate(async () => {
    const { Row } = await import('/app/pages/devices.js');
    if (!Row.prototype.counted) {
      const render = Row.prototype.render;
      Row.prototype.render = function counted(...args) {
        window.korvenRowRenders++;
        return render.apply(this, args);
      };
      Row.prototype.counted = true;
    }
    window.korvenRowRenders = 0;
  });
}

// Counts the node events the page receives from now on: besides the test's
// own edits, the liveness probes report the unreachable boards and cores.
async function countEvents() {
  await page.evaluate(async () => {
    const { onEvent } = await import('/app/events.js');
    window.korvenNodeEvents = 0;
    if (!window.korvenCountingEvents) {
      for (const kind of ['create', 'update', 'delete']) onEvent(kind, () => window.korvenNodeEvents++);
      window.korvenCountingEvents = true;
    }
  });
}

test('the fleet opens level by level, and all of it at once', async () => {
  let t0 = Date.now();
  await page.goto(korven.url('/#/devices'));
  await page.waitForSelector('li[data-id=z36]');
  report('devices page to the top level (ms)', Date.now() - t0);

  t0 = Date.now();
  await page.click('li[data-id=z36] > .row .twisty');
  await page.waitForSelector('li[data-id=z36] .counts[data-total="100"]');
  await waitFor('100 boards with their counts', async () =>
    (await page.locator('li.kind-2 .counts[data-total="10"]').count()) === BOARDS, 60000);
  report('opening the category: 100 boards with counts (ms)', Date.now() - t0);

  // Every level read first (the network's share), then all opened in one go:
  // the rendering alone.
  t0 = Date.now();
  await page.evaluate(async () => {
    const m = window.korvenTree;
    const cores = [];
    for (let b = 0; b < 100; b++) for (let c = 0; c < 10; c++) cores.push(`b${b}c${c}`);
    await m.prefetch(cores, 6);
  });
  report('reading all 1,000 cores\' instance lists (ms)', Date.now() - t0);
  const render = await page.evaluate(() => new Promise((resolve) => {
    const m = window.korvenTree;
    const start = performance.now();
    for (let b = 0; b < 100; b++) {
      m.toggle(`b${b}`);
      for (let c = 0; c < 10; c++) m.toggle(`b${b}c${c}`);
    }
    m.flush();
    // Until the frame after the rendering is painted.
    requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
  }));
  assert.equal(await page.locator('li.kind-4').count(), BOARDS * CORES * INSTANCES);
  assert.equal(await page.locator('li.kind-5').count(), BOARDS * CORES);
  report('opening every board and core: 11,100 rows rendered (ms)', render.toFixed(0));
});

test('100 events a second render only the rows they change', async () => {
  await countRenders();
  await countEvents();
  // Each edit stamps the time it was sent; the page notes when the stamp shows.
  await page.evaluate(() => {
    window.korvenSeen = new Map(); // edit number -> delay
    new MutationObserver((records) => {
      const now = Date.now();
      for (const r of records) {
        const texts = r.type === 'characterData' ? [r.target.data] : [...r.addedNodes].map((n) => n.textContent || '');
        for (const text of texts) {
          for (const m of text.matchAll(/stamp-(\d+)-(\d+)/g)) {
            if (!window.korvenSeen.has(m[2])) window.korvenSeen.set(m[2], now - Number(m[1]));
          }
        }
      }
    }).observe(document.querySelector('ul.tree'), { subtree: true, childList: true, characterData: true });
    // Main-thread stalls while the events arrive.
    window.korvenLong = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.korvenLong.push(e.duration)))
      .observe({ type: 'longtask' });
  });

  const seconds = 10;
  const rate = 100;
  let sent = 0;
  const edited = new Set();
  const start = Date.now();
  const inflight = new Set();
  while (Date.now() - start < seconds * 1000) {
    const due = Math.floor(((Date.now() - start) / 1000) * rate);
    while (sent < due) {
      const b = sent % BOARDS;
      const c = Math.floor(sent / BOARDS) % CORES;
      const i = Math.floor(sent / (BOARDS * CORES)) % INSTANCES;
      const id = `b${b}c${c}i${i}`;
      edited.add(id);
      const p = korven.api({ c: 'term', a: 'info', act: 'edit', id, desc: `stamp-${Date.now()}-${sent}`, token });
      inflight.add(p);
      p.finally(() => inflight.delete(p));
      sent++;
    }
    await sleep(5);
  }
  await Promise.all(inflight);
  const elapsed = (Date.now() - start) / 1000;
  await waitFor('the last stamp on screen', async () =>
    (await page.evaluate(() => window.korvenSeen.size)) >= sent, 20000).catch(() => {});
  const out = await page.evaluate(() => ({
    seen: [...window.korvenSeen.values()], long: window.korvenLong, renders: window.korvenRowRenders,
    events: window.korvenNodeEvents,
  }));
  const sorted = [...out.seen].sort((a, b) => a - b);
  const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
  report('events sent', `${sent} in ${elapsed.toFixed(1)} s`);
  report('event to row on screen, median / 95th percentile / max (ms)', `${pct(50)} / ${pct(95)} / ${sorted.at(-1)}`);
  report('main-thread tasks over 50 ms while events arrived', `${out.long.length}, longest ${Math.max(0, ...out.long).toFixed(0)} ms`);
  report('node events received (the edits and the probes\' findings)', out.events);
  report('row renders for these events', out.renders);
  assert.ok(sorted.length >= sent * 0.95, `only ${sorted.length} of ${sent} edits reached the screen`);
  // Each event renders its node and its parent (for the parent's counts);
  // a render of the whole tree would be 11,100 rows per frame.
  assert.ok(out.events >= sent * 0.95, `only ${out.events} events for ${sent} edits`);
  assert.ok(out.renders <= 2 * out.events + 100, `${out.renders} row renders for ${out.events} events`);

  // Still answering the operator: closing and opening a core, timed in the
  // page from the click to the frame that shows it.
  const toggled = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const twisty = () => document.querySelector('li[data-id=b5c5] > .row .twisty');
    const t0 = performance.now();
    twisty().click();
    while (document.querySelector('li[data-id=b5c5i9]')) await frame();
    const closed = performance.now() - t0;
    const t1 = performance.now();
    twisty().click();
    while (!document.querySelector('li[data-id=b5c5i9]')) await frame();
    return [closed, performance.now() - t1];
  });
  report('closing / opening a core after the burst (ms)', toggled.map((x) => x.toFixed(0)).join(' / '));
  console.log(figures.join('\n'));
});
