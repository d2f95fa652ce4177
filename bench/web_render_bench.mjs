// First render of the live page in headless Chromium: from the start of the navigation
// to the table showing every device, with ovt serve --source simulate:N once all N
// devices are known. 1,000 sensors beside a baseline of 10 in the same run.
//
// usage: OVT_BINARY=build/tools/ovt/ovt OVT_PLAYWRIGHT=web/node_modules/playwright-core \
//          node bench/web_render_bench.mjs [runs]
import { launchBrowser, serve, temporaryDirectory } from '../tests/web/support.mjs';

const runs = Number(process.argv[2] || 5);

async function firstRenders(sensors) {
  const [home, removeHome] = temporaryDirectory('ovt-web-bench-');
  const server = await serve(home, ['--source', `simulate:${sensors}`, '--http', '127.0.0.1:0']);
  const browser = await launchBrowser();
  const times = [];
  try {
    for (let waited = 0; ; waited += 200) {
      const table = await (await fetch(`${server.url}api/table`)).json();
      if (table.rows.length === sensors) break;
      if (waited > 30000) throw new Error(`only ${table.rows.length} of ${sensors} sensors known`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    for (let run = 0; run < runs; run++) {
      const page = await browser.context.newPage();
      await page.goto(server.url, { waitUntil: 'commit' });
      await page.waitForFunction((n) => Number(document.body?.dataset.rows) === n, sensors, { polling: 'raf', timeout: 10000 });
      times.push(await page.evaluate(() => performance.now()));
      await page.close();
    }
  } finally {
    await browser.close();
    await server.stop();
    removeHome();
  }
  times.sort((a, b) => a - b);
  return `min ${times[0].toFixed(0)} / median ${times[Math.floor(times.length / 2)].toFixed(0)} / max ${times[times.length - 1].toFixed(0)} ms`;
}

console.log(`baseline, 10 sensors: ${await firstRenders(10)}`);
console.log(`1,000 sensors: ${await firstRenders(1000)}`);
