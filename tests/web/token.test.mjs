// Serving beyond loopback: a token on every request. The server binds every interface
// (0.0.0.0) but is only ever reached through 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { launchBrowser, ovtBinary, serve, temporaryDirectory } from './support.mjs';

const kToken = 'k3y-for.the_test~';

test('binding beyond loopback without a token is refused before anything starts', () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  const run = spawnSync(ovtBinary, ['--home', home, 'serve', '--source', 'simulate', '--http', '0.0.0.0:0'],
    { encoding: 'utf8', timeout: 10000 });
  removeHome();
  assert.equal(run.status, 2);
  assert.match(run.stderr, /needs --token or --token-file/);
  assert.equal(run.stderr.trim().split('\n').length, 1);
});

test('a request without the token is refused on a non-loopback bind', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  const server = await serve(home, ['--source', 'simulate:2', '--speed', '5', '--http', '0.0.0.0:0', '--token', kToken]);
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
