// SPDX-License-Identifier: Apache-2.0
// Plots of the sensor log: the series the server sends, the charts the page draws, and
// the report file opened with no network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, ovtBinary, serve, temporaryDirectory, writeLog } from './support.mjs';

const kWait = { timeout: 15000 };
const kStart = 1797580800;  // the fixture's first reading
const hostile = '<img src=x onerror="window.ovtPwned=1">';

test('a plot has the points of a small log, a dragged range, and the live readings appended', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  writeLog(home, 5, ['FFE0']);
  writeLog(home, 100, ['FFE2']);
  const server = await serve(home, ['--source', 'simulate:1', '--speed', '5', '--http', '127.0.0.1:0']);
  const browser = await launchBrowser();
  try {
    const series = await (await fetch(`${server.url}api/series?key=FFE0&width=400`)).json();
    assert.equal(series.rows, 5);
    assert.deepEqual(series.metrics.temperature, [[0, 1, 2, 3, 4].map((i) => kStart + i), [20, 20.1, 20.2, 20.3, 20.4]]);
    assert.deepEqual(series.metrics.rssi[1], [-50, -51, -52, -53, -54]);

    const { page } = browser;
    await page.goto(server.url);
    await page.locator('#device option[value="FFE0"]').waitFor({ state: 'attached', ...kWait });
    await page.selectOption('#device', 'FFE0');
    for (const metric of ['temperature', 'humidity', 'battery', 'rssi']) {
      const plot = page.locator(`#plots .plot[data-metric="${metric}"]`);
      await plot.waitFor(kWait);
      assert.equal(await plot.getAttribute('data-points'), '5');
      assert.equal(await plot.locator('canvas').count(), 1);
    }
    // A range dragged out on a chart is fetched anew, a double-click goes back to the whole log.
    await page.selectOption('#device', 'FFE2');
    await page.waitForFunction(() => document.getElementById('plots').dataset.rows === '100', null, kWait);
    const area = await page.locator('#plots .plot[data-metric="temperature"] .u-over').boundingBox();
    await page.mouse.move(area.x + area.width * 0.25, area.y + area.height / 2);
    await page.mouse.down();
    await page.mouse.move(area.x + area.width * 0.75, area.y + area.height / 2, { steps: 5 });
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById('plots').dataset.rows !== '100', null, kWait);
    const dragged = Number(await page.locator('#plots').getAttribute('data-rows'));
    assert.ok(dragged >= 45 && dragged <= 55, `${dragged} readings in the dragged half`);
    assert.equal(await page.locator('#span').inputValue(), 'chosen');
    assert.equal(await page.locator('#plots .plot[data-metric="temperature"]').getAttribute('data-points'), String(dragged));
    await page.locator('#plots .plot[data-metric="temperature"] .u-over').dblclick();
    await page.waitForFunction(() => document.getElementById('plots').dataset.rows === '100', null, kWait);
    assert.equal(await page.locator('#span').inputValue(), 'all');

    // The simulated sensor's live readings reach its charts as they come.
    await page.selectOption('#device', 'A000');
    const live = page.locator('#plots .plot[data-metric="temperature"]');
    await live.waitFor(kWait);
    const before = Number(await live.getAttribute('data-points'));
    await page.waitForFunction((n) => Number(document.querySelector('#plots .plot[data-metric="temperature"]')
      ?.dataset.points) > n, before, kWait);
  } finally {
    await browser.close();
    await server.stop();
    removeHome();
  }
});

test('a long series is sent downsampled, keeping each column\'s lowest and highest reading', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  writeLog(home, 3000, ['FFE0']);
  const server = await serve(home, ['--source', 'simulate:1', '--speed', '5', '--http', '127.0.0.1:0']);
  try {
    const whole = await (await fetch(`${server.url}api/series?key=FFE0&width=100`)).json();
    assert.equal(whole.rows, 3000);
    const [times, rssi] = whole.metrics.rssi;
    assert.ok(times.length <= 200 && times.length >= 100, `${times.length} points`);
    assert.equal(Math.min(...rssi), -79);
    assert.equal(Math.max(...rssi), -50);
    assert.deepEqual(times, [...times].sort((a, b) => a - b));
    const range = await (await fetch(`${server.url}api/series?key=FFE0&width=100&from=${kStart + 100}&to=${kStart + 149}`)).json();
    assert.equal(range.rows, 50);
    assert.equal(range.metrics.rssi[0].length, 50);
    assert.equal((await fetch(`${server.url}api/series?key=nothing`)).status, 404);
    assert.equal((await fetch(`${server.url}api/series?key=FFE0&from=soon`)).status, 400);
  } finally {
    await server.stop();
    removeHome();
  }
});

test('a restarted ovt serve plots what the one before it heard, from the history', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  const browser = await launchBrowser();
  try {
    // The first server hears a simulated sensor for a minute of its clock, then stops.
    const first = await serve(home, ['--source', 'simulate:1', '--speed', '30', '--duration', '60',
      '--http', '127.0.0.1:0']);
    assert.equal(await new Promise((done) => first.child.once('exit', done)), 0);
    const kept = JSON.parse(execFileSync(ovtBinary, ['--home', home, 'history', 'stats', '--json'], { encoding: 'utf8' }));
    assert.ok(kept.tiers.raw.rows >= 5 * 7, `${kept.tiers.raw.rows} raw points`);

    const second = await serve(home, ['--source', 'simulate:1', '--speed', '1', '--http', '127.0.0.1:0']);
    try {
      // The second server reads the history once it is up: ask until it has (10 s at most).
      let times = [];
      for (const deadline = Date.now() + 10000; times.length < 5 && Date.now() < deadline;) {
        const series = await (await fetch(`${second.url}api/series?key=A000&width=400`)).json();
        [times] = series.metrics.temperature;
        if (times.length < 5) await new Promise((wake) => setTimeout(wake, 100));
      }
      assert.ok(times.length >= 5, `${times.length} points`);
      assert.ok(times[0] <= kept.tiers.raw.oldest + 10, 'the plot starts with the first run');
      const { page } = browser;
      await page.goto(second.url);
      await page.locator('#device option[value="A000"]').waitFor({ state: 'attached', ...kWait });
      await page.selectOption('#device', 'A000');
      const plot = page.locator('#plots .plot[data-metric="temperature"]');
      await plot.waitFor(kWait);
      assert.ok(Number(await plot.getAttribute('data-points')) >= 5);
    } finally {
      await second.stop();
    }
  } finally {
    await browser.close();
    removeHome();
  }
});

test('ovt log plot writes a report, every device overlaid in each chart with a table of their readings, offline, keys as text', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  writeLog(home, 5, ['FFE0', hostile]);
  const report = join(home, 'report.html');
  const said = execFileSync(ovtBinary, ['--home', home, 'log', 'plot', '--out', report], { encoding: 'utf8' });
  assert.equal(said, `wrote ${report}: 2 devices, 10 readings\n`);
  const browser = await launchBrowser();
  try {
    const { page, context } = browser;
    const requests = [];
    await context.route('**/*', (route) => {
      requests.push(route.request().url());
      return route.request().url().startsWith('file:') ? route.continue() : route.abort();
    });
    await page.goto(pathToFileURL(report).href);
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, kWait);
    assert.deepEqual(requests, [pathToFileURL(report).href]);
    assert.equal(await page.locator('#summary').textContent(), '2 devices, 10 readings');
    // One chart per metric with both devices overlaid, named in its legend.
    assert.equal(await page.locator('canvas').count(), 4);
    const temperature = page.locator('.plot[data-metric="temperature"]');
    assert.equal(await temperature.getAttribute('data-points'), '10');
    assert.deepEqual(await temperature.locator('.legend li').allTextContents(),
      ['FFE0 (id of FFE0)', `${hostile} (id of ${hostile})`]);
    // And each device's lowest, mean and highest reading.
    const rows = page.locator('table.summary tbody tr');
    assert.equal(await rows.count(), 2);
    assert.deepEqual(await rows.first().locator('td').allTextContents(),
      ['FFE0 (id of FFE0)', '20 / 20.20 / 20.40', '40 / 42 / 44', '96 / 98 / 100', '-54 / -52 / -50']);
    assert.equal(await rows.nth(1).locator('td').first().textContent(), `${hostile} (id of ${hostile})`);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.ovtPwned), undefined);
    assert.ok(!readFileSync(report, 'utf8').includes(hostile), 'the key is escaped in the file');
  } finally {
    await browser.close();
    removeHome();
  }
});

test('a store that cannot be opened fails the report and the server with one line', () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  writeFileSync(join(home, 'ServiceModel.sqlite'), 'not a store at all, and longer than a header of 100 bytes '.repeat(4));
  try {
    for (const args of [['log', 'plot', '--out', join(home, 'report.html')],
      ['serve', '--source', 'simulate:1', '--http', '127.0.0.1:0', '--duration', '5']]) {
      const run = spawnSync(ovtBinary, ['--home', home, ...args], { encoding: 'utf8', timeout: 10000 });
      assert.equal(run.status, 1, `${args[0]}: ${run.stderr}`);
      assert.match(run.stderr, /cannot read the sensor log to plot/);
      assert.equal(run.stderr.trim().split('\n').length, 1, run.stderr);
    }
    assert.ok(!existsSync(join(home, 'report.html')));
  } finally {
    removeHome();
  }
});
