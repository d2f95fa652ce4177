// ovt gateway --http: the service serves the same live view while it publishes to a
// real mosquitto on a free loopback port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { ovtBinary, serve, temporaryDirectory } from './support.mjs';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startBroker(dir) {
  const port = await freePort();
  const config = join(dir, 'mosquitto.conf');
  writeFileSync(config, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  const broker = spawn('mosquitto', ['-c', config], { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (up) return { port, stop: () => broker.kill('SIGTERM') };
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  broker.kill('SIGKILL');
  throw new Error('mosquitto did not start');
}

test('the gateway serves the live table while it publishes, with 64 event streams open', async () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  const broker = await startBroker(home);
  const gateway = await serve(home, ['--mqtt', `mqtt://127.0.0.1:${broker.port}`, '--gateway-id', 'room1',
    '--source', 'simulate:3', '--speed', '5', '--duration', '60', '--http', '127.0.0.1:0'], 'gateway');
  // More open event streams than a worker pool of the machine's threads would hold.
  const { port } = new URL(gateway.url);
  const streams = Array.from({ length: 64 }, () => {
    const socket = net.connect(Number(port), '127.0.0.1');
    socket.on('error', () => {});
    socket.write(`GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    return socket;
  });
  try {
    await Promise.all(streams.map((socket) => new Promise((resolve) => socket.once('data', resolve))));
    let table;
    for (let i = 0; i < 100; i++) {
      table = await (await fetch(`${gateway.url}api/table`)).json();
      if (table.rows.length === 3) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(table.rows.length, 3);
    assert.match(table.title, /ovt gateway room1 · sensor mode · simulate:3/);
    assert.deepEqual(table.rows.map((row) => row.key).sort(), ['A000', 'A001', 'A002']);
  } finally {
    for (const socket of streams) socket.destroy();
    await gateway.stop();
    broker.stop();
    removeHome();
  }
});

test('an option of the web view without --http is a usage error', () => {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  try {
    for (const option of [['--token', 't'], ['--http-clients', '5'], ['--http-timeout', '2']]) {
      const run = spawnSync(ovtBinary, ['--home', home, 'gateway', '--mqtt', 'mqtt://127.0.0.1:1', '--gateway-id', 'g',
        '--source', 'simulate:1', '--duration', '1', ...option], { encoding: 'utf8', timeout: 10000 });
      assert.equal(run.status, 2, `${option[0]}: ${run.stderr}`);
      assert.match(run.stderr, /go with --http/);
      assert.equal(run.stderr.trim().split('\n').length, 1, run.stderr);
    }
  } finally {
    removeHome();
  }
});
