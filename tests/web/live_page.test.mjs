// The live page of ovt serve in Chromium: rows, emergencies, lost sensors, escaping.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, serve, temporaryDirectory, writeLog } from './support.mjs';

const kWait = { timeout: 15000 };
const kPayload = '7A080B12C56000A7BB1819F457FFFBFFFA03ED4A21D8';

// Runs `body(page, server)` against ovt serve ARGS in a fresh home, prepared by
// `prepare(home)`; ARGS may be a function of the home.
async function withPage(args, body, prepare = () => {}) {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  prepare(home);
  // The browser first: the scan's timeline starts with the server, and the page is
  // open a moment later however long the browser takes to start.
  const browser = await launchBrowser();
  const server = await serve(home, [...(typeof args === 'function' ? args(home) : args), '--http', '127.0.0.1:0']);
  try {
    await body(browser.page, server, home);
  } finally {
    await browser.close();
    await server.stop();
    removeHome();
  }
}

const row = (page, key) => page.locator('#devices tbody tr', { has: page.locator('td:first-child', { hasText: key }) });

test('the page loads from ovt serve --source simulate and lists the fleet', async () => {
  await withPage(['--source', 'simulate:8', '--speed', '5'], async (page, server) => {
    const response = await page.goto(server.url);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'], /default-src 'none'/);
    await page.waitForFunction(() => Number(document.body.dataset.rows) === 8, null, kWait);
    assert.match(await page.locator('#title').textContent(), /sensor mode · simulate:8/);
    assert.equal(await row(page, 'A003').locator('td').nth(6).textContent(), 'present');
  });
});

test('a row appears within a second of the sensor\'s first advertisement', async () => {
  // A003 from the start, FFE1 first heard 3 s in: the page is open by then.
  const lines = [];
  for (let t = 0; t < 8; t += 0.5) lines.push({ t, type: 'adv', mfg: kPayload, uuids: ['A003'], rssi: -55 });
  for (let t = 3; t < 8; t += 0.5) lines.push({ t, type: 'adv', mfg: kPayload, uuids: ['FFE1'], rssi: -60 });
  lines.sort((a, b) => a.t - b.t);
  await withPage((home) => ['--source', `replay:${join(home, 'capture.jsonl')}`, '--speed', '1'], async (page, server) => {
    await page.goto(server.url);
    await page.waitForFunction(() => Number(document.body.dataset.rows) === 1, null, kWait);
    const late = row(page, 'FFE1');
    await late.waitFor(kWait);
    const delay = Number(await late.getAttribute('data-shown-after'));
    assert.ok(delay >= 0 && delay < 1, `shown ${delay} s after the advertisement`);
  }, (home) => writeFileSync(join(home, 'capture.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n')));
});

test('an emergency row is marked and a lost sensor is greyed', async () => {
  // The simulated A000 raises an emergency from 10 s to 16 s; A001 is silent from 20 s,
  // lost 5 s later: at 4x, 2.5 s to 4 s and from 6.25 s on.
  await withPage(['--source', 'simulate:4', '--speed', '4'], async (page, server) => {
    await page.goto(server.url);
    const emergency = page.locator('#devices tbody tr.emergency');
    await emergency.waitFor(kWait);
    assert.equal(await emergency.locator('td').first().textContent(), 'A000');
    assert.match(await emergency.locator('td').nth(6).textContent(), /EMERGENCY/);
    assert.notEqual(await emergency.locator('td').first().evaluate((td) => getComputedStyle(td).backgroundColor),
      await row(page, 'A002').locator('td').first().evaluate((td) => getComputedStyle(td).backgroundColor));
    const lost = page.locator('#devices tbody tr.lost');
    await lost.waitFor(kWait);
    assert.equal(await lost.locator('td').first().textContent(), 'A001');
    assert.equal(await lost.locator('td').nth(6).textContent(), 'lost');
    const grey = await lost.locator('td').first().evaluate((td) => getComputedStyle(td).color);
    assert.equal(grey, 'rgb(170, 183, 184)');
  });
});

test('iBeacon mode lists the ranged beacons, each with its RSSI over time', async () => {
  await withPage(['--mode', 'ibeacon', '--source', 'simulate:3', '--speed', '5', '--log'], async (page, server) => {
    await page.goto(server.url);
    const beacon = page.locator('#devices tbody tr').first();
    await beacon.waitFor(kWait);
    assert.match(await beacon.locator('td').first().textContent(), /^7B3E5C2A-9D41-4F0B-8A6E-1C2D3E4F5A6B \d+\/\d+$/);
    assert.match(await page.locator('#title').textContent(), /ibeacon mode/);
    await page.locator('#plots .plot[data-metric="rssi"]').waitFor(kWait);
    assert.equal(await page.locator('#plots .plot').count(), 1, 'RSSI only: a ranged beacon has no readings');
  });
});

test('keys from the log render as text, never as markup', async () => {
  const hostile = '<img src=x onerror="window.ovtPwned=1">';
  await withPage(['--source', 'simulate:2', '--speed', '5'], async (page, server) => {
    await page.goto(server.url);
    const option = page.locator('#device option', { hasText: 'onerror' });
    await option.waitFor({ state: 'attached', ...kWait });
    assert.equal(await option.getAttribute('value'), hostile);
    await page.selectOption('#device', hostile);
    await page.locator('#plots .plot[data-metric="temperature"]').waitFor(kWait);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.ovtPwned), undefined);
  }, (home) => writeLog(home, 3, [hostile]));
});

test('senders of open formats get a table of their own with their reading and distance', async () => {
  // docs.ruuvi.com's RAWv2 vector and an AltBeacon heard at its reference RSSI.
  const lines = [];
  for (let t = 0; t < 8; t += 0.5) {
    lines.push({ t, type: 'adv', mfg: '99040512FC5394C37C0004FFFC040CAC364200CDCBB8334C884F', rssi: -75, addr: 'CB:B8:33:4C:88:4F' });
    lines.push({ t: t + 0.1, type: 'adv', mfg: '1801BEAC2F234454CF6D4A0FADF2F4911BA9FFA600010002C500', rssi: -59, addr: 'D0:00:00:00:00:01' });
  }
  await withPage((home) => ['--source', `replay:${join(home, 'capture.jsonl')}`, '--speed', '1', '--formats', 'all'], async (page, server) => {
    await page.goto(server.url);
    await page.waitForFunction(() => Number(document.body.dataset.readings) === 2, null, kWait);
    assert.equal(await page.locator('#formats').isVisible(), true);
    const ruuvi = page.locator('#readings tbody tr', { has: page.locator('td:nth-child(2)', { hasText: 'ruuvi' }) });
    assert.match(await ruuvi.locator('td').nth(2).textContent(), /^temperature=24\.300°C humidity=53\.4900%/);
    assert.equal(await ruuvi.locator('td').nth(4).textContent(), '-');
    const altBeacon = page.locator('#readings tbody tr', { has: page.locator('td:nth-child(2)', { hasText: 'altbeacon' }) });
    assert.equal(await altBeacon.locator('td').nth(4).textContent(), '1.0 m near');
  }, (home) => writeFileSync(join(home, 'capture.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n')));
});

test('without open-format senders the table stays hidden', async () => {
  await withPage(['--source', 'simulate:2', '--speed', '5'], async (page, server) => {
    await page.goto(server.url);
    await page.waitForFunction(() => Number(document.body.dataset.rows) === 2, null, kWait);
    assert.equal(await page.locator('#formats').isVisible(), false);
  });
});
