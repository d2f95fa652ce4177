// ovt serve under clients that hold on: hundreds of open event streams, slowloris heads,
// clients that never read, more clients than allowed. The page and the API must still
// answer, and every hostile client must be dropped while the readers keep streaming.
// Raw sockets, no browser: this suite runs in the sanitizer builds too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { serve, temporaryDirectory, writeLog } from './support.mjs';

// A raw HTTP client on its own connection: what it received, and whether the server closed it.
function connect(port, request) {
  const socket = net.connect(port, '127.0.0.1');
  const client = { socket, received: '', closed: false };
  client.opened = new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  client.whenClosed = new Promise((resolve) => socket.once('close', () => { client.closed = true; resolve(); }));
  socket.on('error', () => {});
  socket.setEncoding('latin1');
  socket.on('data', (chunk) => { client.received += chunk; });
  if (request) socket.write(request);
  return client;
}

const streamRequest = (port) => `GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
const messages = (client) => client.received.split('\ndata: ').length - 1;

// Resolves once `condition()` holds, looking every 50 ms.
async function until(condition, what, limitMs = 60000) {
  const start = Date.now();
  while (!condition()) {
    if (Date.now() - start > limitMs) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One request on a connection of its own: status and body.
async function get(port, path) {
  const client = connect(port, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
  await client.whenClosed;
  const [head, ...body] = client.received.split('\r\n\r\n');
  return { status: Number(/^HTTP\/1\.1 (\d+)/.exec(head)?.[1]), head, body: Buffer.from(body.join('\r\n\r\n'), 'latin1').toString('utf8') };
}

// Keeps writing a byte to a client that reads nothing: the write that fails shows the
// server dropped it, since a paused socket sees no close.
function pokeUntilClosed(client) {
  const timer = setInterval(() => { if (!client.closed) client.socket.write(' '); }, 100);
  client.whenClosed.then(() => clearInterval(timer));
}

async function withServer(args, body, prepare = () => {}) {
  const [home, removeHome] = temporaryDirectory('ovt-web-');
  prepare(home);
  const server = await serve(home, [...args, '--http', '127.0.0.1:0']);
  const { port } = new URL(server.url);
  const clients = [];
  try {
    await body(Number(port), clients);
  } finally {
    for (const client of clients) client.socket.destroy();
    assert.equal(await server.stop(), 0);
    removeHome();
  }
}

test('with 500 streams open and 50 slowloris heads, the page and the API answer and the streams flow', async () => {
  await withServer(['--source', 'simulate:20', '--speed', '5', '--http-timeout', '2'], async (port, clients) => {
    const streams = Array.from({ length: 500 }, () => connect(port, streamRequest(port)));
    clients.push(...streams);
    await until(() => streams.every((stream) => messages(stream) >= 1), 'every stream\'s first message');
    assert.ok(streams.every((stream) => stream.received.startsWith('HTTP/1.1 200 OK\r\n')));
    assert.ok(streams.every((stream) => /\r\nContent-Type: text\/event-stream\r\n/.test(stream.received)));

    // A head line every 200 ms: each would hold a worker of a pool for ever.
    const slow = Array.from({ length: 50 }, () => connect(port, 'GET / HTTP/1.1\r\n'));
    clients.push(...slow);
    await Promise.all(slow.map((client) => client.opened));
    let line = 0;
    const trickle = setInterval(() => {
      for (const client of slow) if (!client.closed) client.socket.write(`X-Slow-${line}: 1\r\n`);
      ++line;
    }, 200);
    try {
      const page = await get(port, '/');
      assert.equal(page.status, 200);
      assert.match(page.body, /<script src="dashboard.js"/);
      const table = await get(port, '/api/table');
      assert.equal(table.status, 200);
      const parsed = JSON.parse(table.body);
      assert.match(parsed.title, /simulate:20/);
      assert.ok(parsed.rows.length > 0 && parsed.rows.length <= 20, `${parsed.rows.length} rows`);
      assert.equal((await get(port, '/api/devices')).status, 200);

      // The slow heads are told they took too long and dropped; the streams go on.
      const before = streams.map(messages);
      await Promise.all(slow.map((client) => client.whenClosed));
      assert.ok(slow.every((client) => client.received.startsWith('HTTP/1.1 408 Request Timeout\r\n')));
      await until(() => streams.every((stream, i) => messages(stream) >= before[i] + 2), 'two more messages on every stream');
      assert.ok(streams.every((stream) => !stream.closed));
    } finally {
      clearInterval(trickle);
    }
  });
});

test('a client that never reads is dropped, a stream or a large response, while a reader streams on', async () => {
  // 300 sensors at 10x change often enough that a stream not read fills the buffers at once;
  // the series of 200,000 readings at 10,000 columns is larger than the buffers too.
  await withServer(['--source', 'simulate:300', '--speed', '10', '--http-timeout', '1'], async (port, clients) => {
    const reader = connect(port, streamRequest(port));
    clients.push(reader);
    await until(() => messages(reader) >= 1, 'the reader\'s first message');
    const stuck = [];
    for (let i = 0; i < 10; i++) {
      stuck.push(connect(port, streamRequest(port)));
      stuck.push(connect(port, `GET /api/series?key=FFE0&width=10000 HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
    }
    clients.push(...stuck);
    await Promise.all(stuck.map((client) => client.opened));
    for (const client of stuck) {
      client.socket.pause();
      pokeUntilClosed(client);
    }
    await Promise.all(stuck.map((client) => client.whenClosed));
    const before = messages(reader);
    await until(() => messages(reader) >= before + 2, 'two more messages for the reader');
    assert.ok(!reader.closed);
    assert.equal((await get(port, '/api/table')).status, 200);
  }, (home) => writeLog(home, 200000, ['FFE0']));
});

test('no more clients than --http-clients are served: one more is answered 503 until a place frees', async () => {
  await withServer(['--source', 'simulate:2', '--http-clients', '3'], async (port, clients) => {
    const streams = Array.from({ length: 3 }, () => connect(port, streamRequest(port)));
    clients.push(...streams);
    await until(() => streams.every((stream) => messages(stream) >= 1), 'every stream\'s first message');
    const refused = await get(port, '/api/table');
    assert.equal(refused.status, 503);
    assert.match(refused.body, /too many clients/);
    streams[0].socket.destroy();
    await until(() => streams[0].closed, 'the close');
    // The server sees the close on its loop's next turn: until then, 503 still.
    for (let attempt = 0; ; ++attempt) {
      const { status } = await get(port, '/api/table');
      if (status === 200) break;
      assert.equal(status, 503);
      assert.ok(attempt < 100, 'a place never freed');
    }
  });
});

test('request heads are read strictly: each bad one gets its status and nothing is served', async () => {
  await withServer(['--source', 'simulate:1'], async (port) => {
    const host = `Host: 127.0.0.1:${port}\r\nConnection: close\r\n`;
    for (const [request, status] of [
      [`GET / HTTP/1.1\r\n${host}X-Big: ${'a'.repeat(9000)}\r\n\r\n`, 431],
      [`GET / HTTP/1.1\r\n${host}Content-Length: 5\r\n\r\nhello`, 413],
      [`GET / HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n`, 413],
      [`GET / HTTP/1.1\r\n${host}${host}\r\n`, 400],
      ['GET / HTTP/1.1\r\n\r\n', 400],
      [`GET / HTTP/2.0\r\n${host}\r\n`, 505],
      [`GET http://evil.example/ HTTP/1.1\r\n${host}\r\n`, 400],
      [`GET / HTTP/1.1\r\n${host} folded: line\r\n\r\n`, 400],
      [`GET /api/series?key=%zz HTTP/1.1\r\n${host}\r\n`, 400],
      [`GET /../../etc/passwd HTTP/1.1\r\n${host}\r\n`, 404],
      [`GET /%2e%2e/index.html HTTP/1.1\r\n${host}\r\n`, 404],
      [`POST / HTTP/1.1\r\n${host}\r\n`, 404],
    ]) {
      const client = connect(port, request);
      await client.whenClosed;
      const label = JSON.stringify(request.slice(0, 60));
      assert.match(client.received, new RegExp(`^HTTP/1\\.1 ${status} `), label);
      assert.match(client.received, /\r\nContent-Security-Policy: default-src 'none'/, label);
    }
    // Two requests in one write are answered in turn on the one connection.
    const both = connect(port, `GET /uPlot.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/table HTTP/1.1\r\n${host}\r\n`);
    await both.whenClosed;
    assert.equal(both.received.match(/HTTP\/1\.1 200 OK/g).length, 2);
  });
});
