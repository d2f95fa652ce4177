// Serving beyond loopback: a token on every request. The server binds every interface
// (0.0.0.0) but is only ever reached through 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, ovtBinary, serve, temporaryDirectory } from './support.mjs';

const kToken = 'k3y-for.the_test~';

test('a bind that cannot be served as asked is refused with one line', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  const taken = await serve(home, ['--source', 'simulate:1', '--http', '127.0.0.1:0']);
  const takenAddress = new URL(taken.url).host;
  try {
    for (const [args, status, error] of [
      [['--http', '0.0.0.0:0'], 2, /serving beyond loopback needs --token or --token-file/],
      [['--http', '[::]:0'], 2, /serving beyond loopback needs --token or --token-file/],
      [['--http', '127.0.0.1'], 2, /is not ADDR:PORT/],
      [['--http', '127.0.0.1:80000'], 2, /is not a port/],
      [['--http', '127.0.0.1:0', '--token', 'a b'], 2, /the token may hold only/],
      [['--http', '0.0.0.0:0', '--token-file', `${home}/missing`], 1, /cannot read/],
      [['--http', takenAddress], 1, /cannot listen on 127\.0\.0\.1:\d+/],
    ]) {
      const run = spawnSync(ovtBinary, ['--home', home, 'serve', '--source', 'simulate:1', '--duration', '5', ...args],
        { encoding: 'utf8', timeout: 10000 });
      assert.equal(run.status, status, `${args.join(' ')}: ${run.stderr}`);
      assert.match(run.stderr, error);
      assert.equal(run.stderr.trim().split('\n').length, 1, run.stderr);
    }
  } finally {
    await taken.stop();
    removeHome();
  }
});

test('a request without the token is refused on a non-loopback bind', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  writeFileSync(join(home, 'token'), `${kToken}\n`);
  const server = await serve(home, ['--source', 'simulate:2', '--speed', '5', '--http', '0.0.0.0:0',
    '--token-file', join(home, 'token')]);
  const url = server.url.replace('0.0.0.0', '127.0.0.1');
  const browser = await launchBrowser();
  try {
    for (const path of ['', 'dashboard.js', 'uPlot.js', 'api/table', 'api/events', 'api/devices', 'api/series?key=A000']) {
      for (const headers of [{}, { Authorization: 'Bearer wrong' }, { Cookie: 'ovt_token=wrong' }]) {
        const response = await fetch(url + path, { headers });
        assert.equal(response.status, 401, `${path} with ${JSON.stringify(headers)}`);
        assert.match(response.headers.get('content-security-policy'), /default-src 'none'/);
      }
      assert.equal((await fetch(`${url}${path}${path.includes('?') ? '&' : '?'}token=wrong`)).status, 401);
    }
    const table = await fetch(`${url}api/table`, { headers: { Authorization: `Bearer ${kToken}` } });
    assert.equal(table.status, 200);
    assert.equal((await fetch(url, { method: 'POST', headers: { Authorization: `Bearer ${kToken}` } })).status, 404);

    // A link with the token: the page's own requests carry it as a cookie.
    const { page } = browser;
    const response = await page.goto(`${url}?token=${kToken}`);
    assert.equal(response.status(), 200);
    await page.waitForFunction(() => Number(document.body.dataset.rows) === 2, null, { timeout: 15000 });
  } finally {
    await browser.close();
    await server.stop();
    removeHome();
  }
});

test('without a token, a request naming another host is refused', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  const server = await serve(home, ['--source', 'simulate:1', '--http', '127.0.0.1:0']);
  const { port } = new URL(server.url);
  // fetch() may not set Host: a raw request does, as a browser whose page was rebound would.
  const statusFor = (host) => new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/api/table', headers: { Host: host } }, (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    request.on('error', reject);
  });
  try {
    for (const [host, status] of [[`127.0.0.1:${port}`, 200], [`localhost:${port}`, 200], [`[::1]:${port}`, 200],
      [`rebound.example:${port}`, 403], ['rebound.example', 403], [`localhost:${port}, rebound.example`, 403],
      [`127.0.0.1:${port}, rebound.example`, 403], [`localhost.rebound.example:${port}`, 403], [`127.0.0.1.:${port}`, 403],
      [`::1:${port}`, 403]]) {
      assert.equal(await statusFor(host), status, `Host: ${host}`);
    }
  } finally {
    await server.stop();
    removeHome();
  }
});
