// SPDX-License-Identifier: Apache-2.0
// Takes the README's screenshot of the live page (docs/dashboard.png): a simulated fleet
// of 12 sensors at 4x speed, caught while A000 raises its emergency.
//
// usage: OVT_BINARY=build/tools/ovt/ovt OVT_PLAYWRIGHT=web/node_modules/playwright-core \
//          node tests/web/screenshot.mjs docs/dashboard.png
import { launchBrowser, serve, temporaryDirectory } from './support.mjs';

const [home, removeHome] = temporaryDirectory('ovt-screenshot-');
const server = await serve(home, ['--source', 'simulate:12', '--speed', '4', '--seed', '7', '--http', '127.0.0.1:0']);
const browser = await launchBrowser();
try {
  const { page } = browser;
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.goto(server.url);
  await page.locator('#device option[value="A000"]').waitFor({ state: 'attached', timeout: 10000 });
  await page.selectOption('#device', 'A000');
  await page.locator('#devices tbody tr.emergency').waitFor({ timeout: 15000 });
  await page.waitForTimeout(600);
  await page.screenshot({ path: process.argv[2] || 'dashboard.png', fullPage: true });
} finally {
  await browser.close();
  await server.stop();
  removeHome();
}
