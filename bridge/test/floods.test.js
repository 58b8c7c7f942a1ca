// Connection floods on both listeners of Kelvo's side: idle connections,
// heads that never end, kept-alive connections, heads that declare a huge
// body. At the cap the longest idle connection makes room, so a newcomer is
// always served; only connections with a request under way are kept, and a
// head that does not arrive in time is closed.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LocalCallers } from '../src/local-callers.js';
import { closeServer, createServer, listen, listenLocal } from '../src/server.js';
import { captureLogger, httpRequest, rawRequest, tempHome, until } from './support/helpers.js';

const CAP = 16;
const TOKEN = 'ab'.repeat(32);

async function kelvoSide(t, via, { route, headDeadlineMs } = {}) {
  const logger = captureLogger();
  const routes = { '/send': route ?? (async () => ({ status: 200, body: { status: 'sent' } })) };
  const callers = via === 'tcp' ? new LocalCallers({ serverHost: '127.0.0.1', token: TOKEN, logger }) : undefined;
  const server = createServer(routes, logger, { callers, maxConnections: CAP, headDeadlineMs });
  let accepted = 0;
  server.on('connection', () => accepted++);
  const socketFile = path.join(tempHome(t), 'bridge.sock');
  if (via === 'tcp') await listen(server, 0);
  else await listenLocal(server, socketFile);
  const clients = [];
  t.after(async () => {
    for (const socket of clients) socket.destroy();
    await closeServer(server);
  });
  const target = via === 'tcp' ? server.address().port : socketFile;
  const where = via === 'tcp' ? { port: target, headers: { Authorization: `Bearer ${TOKEN}` } } : { socketPath: target, headers: {} };
  return {
    logger, target,
    post: (body = {}) => httpRequest({ ...where, path: '/send', body }),
    // Opens `count` connections that write `bytes` (nothing by default), once the bridge took them.
    async open(count, bytes = '') {
      const before = accepted;
      const opened = Array.from({ length: count }, () => {
        const socket = via === 'tcp' ? net.connect(target, '127.0.0.1') : net.connect(target);
        socket.on('error', () => {});
        socket.resume(); // answers are read and dropped, so a close is seen
        socket.gone = new Promise((resolve) => socket.once('close', resolve));
        if (bytes) socket.write(bytes);
        clients.push(socket);
        return socket;
      });
      await until(() => accepted >= before + count, 10_000, 'the bridge to take the connections');
      return opened;
    },
  };
}

const isClosed = (socket) => Promise.race([socket.gone.then(() => true), new Promise((resolve) => setImmediate(() => resolve(false)))]);

for (const via of ['tcp', 'unix']) {
  describe(`floods on ${via}`, () => {
    const shapes = [
      ['idle connections', ''],
      ['heads that never end', 'POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: '],
    ];
    for (const [name, bytes] of shapes) {
      test(`${CAP + 10} ${name}: the oldest make room and a newcomer is served`, async (t) => {
        const side = await kelvoSide(t, via);
        const first = await side.open(CAP);
        const more = await side.open(10, bytes);
        await Promise.all(first.slice(0, 10).map((socket) => socket.gone));
        assert.deepEqual(await Promise.all(more.map(isClosed)), Array(10).fill(false));
        const reply = await side.post();
        assert.deepEqual([reply.status, reply.body], [200, { status: 'sent' }]);
      });
    }

    test('kept-alive connections after their requests are idle, and make room too', async (t) => {
      const side = await kelvoSide(t, via);
      const kept = await side.open(CAP);
      const request = 'POST /send HTTP/1.1\nHost: 127.0.0.1\nAuthorization: Bearer AUTH\nContent-Type: application/json\nContent-Length: 2\n\n{}'.replace('AUTH', TOKEN).replace(/\n/g, '\r\n');
      for (const socket of kept) socket.write(request);
      await until(() => kept.every((socket) => socket.bytesRead > 0), 10_000, 'the answers');
      let closedCount = 0;
      for (const socket of kept) socket.gone.then(() => closedCount++);
      assert.equal((await side.post()).status, 200);
      await until(() => closedCount > 0, 10_000, 'a kept-alive connection closed');
      assert.equal(closedCount, 1);
    });

    test('when every connection has a request under way, the newcomer is closed with a WARNING, and served once one ends', async (t) => {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let calls = 0;
      const side = await kelvoSide(t, via, { route: async () => { calls++; await held; return { status: 200, body: { status: 'sent' } }; } });
      const busy = Array.from({ length: CAP }, () => side.post());
      await until(() => calls === CAP, 10_000, 'every request under way');
      assert.equal((await side.post()).status, 'reset');
      assert.ok(side.logger.has('WARNING', `A new connection was closed: all ${CAP} connections have a request under way`));
      release();
      assert.deepEqual((await Promise.all(busy)).map((reply) => reply.status), Array(CAP).fill(200));
      assert.equal((await side.post()).status, 200);
    });

    test('a head that does not arrive in time is closed', async (t) => {
      const side = await kelvoSide(t, via, { headDeadlineMs: 200 });
      const reply = await rawRequest(side.target, 'POST /send HTTP/1.1\nHost: 127.0.0.1\nX-Slow: ');
      assert.ok(reply.status === 408 || reply.status === 'closed', String(reply.status));
    });
  });
}

describe('bodies are counted as they arrive, never reserved', () => {
  test('heads declaring 32 MiB are answered at once: 401 without the token, 413 with it; a newcomer is served', async (t) => {
    const side = await kelvoSide(t, 'tcp');
    const huge = (auth) => rawRequest(side.target, `POST /send HTTP/1.1\nHost: 127.0.0.1\n${auth}Content-Length: 33554432\n\n`);
    assert.deepEqual(new Set((await Promise.all(Array.from({ length: 8 }, () => huge('')))).map((reply) => reply.status)), new Set([401]));
    assert.deepEqual(new Set((await Promise.all(Array.from({ length: 8 }, () => huge(`Authorization: Bearer ${TOKEN}\n`)))).map((reply) => reply.status)), new Set([413]));
    assert.equal((await side.post()).status, 200);
  });

  test('heads declaring the largest body, with their bodies not sent, do not keep a newcomer out', async (t) => {
    const side = await kelvoSide(t, 'unix');
    await side.open(8, `POST /send HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${1024 * 1024}\r\n\r\n{"to": `);
    assert.equal((await side.post()).status, 200);
  });
});
