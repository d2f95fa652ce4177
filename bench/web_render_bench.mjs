// SPDX-License-Identifier: Apache-2.0
// First render of the live page in headless Chromium: from the start of the navigation
// to the table showing every device, with ovt serve --source simulate:N once all N
// devices are known. 1,000 sensors beside a baseline of 10 in the same run. Then, while
// the table follows the live updates for 5 s, the longest task the page ran and the time
// its main thread was busy.
//
// usage: OVT_BINARY=build/tools/ovt/ovt OVT_PLAYWRIGHT=web/node_modules/playwright-core \
//          taskset -c BROWSER_CORE node bench/web_render_bench.mjs [runs] [SERVER_CORE]
// With SERVER_CORE, ovt serve (the engine simulating the fleet) runs on that core, apart
// from the browser.
import { execFileSync } from 'node:child_process';
import { launchBrowser, serve, temporaryDirectory } from '../tests/web/support.mjs';

const runs = Number(process.argv[2] || 5);
const serverCore = process.argv[3];

async function firstRenders(sensors) {
  const [home, removeHome] = temporaryDirectory('ovt-web-bench-');
  const server = await serve(home, ['--source', `simulate:${sensors}`, '--http', '127.0.0.1:0']);
  if (serverCore !== undefined) execFileSync('taskset', ['-a', '-pc', serverCore, String(server.child.pid)]);
  const browser = await launchBrowser();
  const times = [];
  let live;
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
    const page = await browser.context.newPage();
    await page.goto(server.url);
    await page.waitForFunction((n) => Number(document.body?.dataset.rows) === n, sensors, { timeout: 10000 });
    live = await page.evaluate(() => new Promise((resolve) => {
      const tasks = [];
      new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)))
        .observe({ type: 'longtask', buffered: false });
      let frames = 0;
      let longestFrame = 0;
      let last = performance.now();
      const frame = (at) => { frames++; longestFrame = Math.max(longestFrame, at - last); last = at; requestAnimationFrame(frame); };
      requestAnimationFrame(frame);
      setTimeout(() => resolve({ frames, longestFrame, longTasks: tasks.length, longestTask: Math.max(0, ...tasks) }), 5000);
    }));
  } finally {
    await browser.close();
    await server.stop();
    removeHome();
  }
  times.sort((a, b) => a - b);
  return `live for 5 s: ${live.frames} frames, longest ${live.longestFrame.toFixed(0)} ms, ` +
    `${live.longTasks} tasks over 50 ms (longest ${live.longestTask.toFixed(0)} ms); first render: min ${times[0].toFixed(0)} / median ${times[Math.floor(times.length / 2)].toFixed(0)} / max ${times[times.length - 1].toFixed(0)} ms`;
}

console.log(`baseline, 10 sensors: ${await firstRenders(10)}`);
console.log(`1,000 sensors: ${await firstRenders(1000)}`);
