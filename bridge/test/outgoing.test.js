// Kelvo's side: /send and /presence over real loopback HTTP into the core,
// on a fake socket; typing renewed on mocked timers; sent messages kept for
// the library's retry requests.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, mock, test } from 'node:test';

import { BridgeCore } from '../src/core.js';
import { LIMIT_MS, RENEW_MS } from '../src/presence.js';
import { SentStore } from '../src/sent-store.js';
import { createServer, listen } from '../src/server.js';
import { Spool } from '../src/spool.js';
import { FakeSocket } from './support/fake-socket.js';
import { captureLogger, tempHome } from './support/helpers.js';

const OWNER = '15550001111@s.whatsapp.net';

async function bridgeOnLoopback(t, socketOptions = {}) {
  const logger = captureLogger();
  const core = new BridgeCore({ spool: new Spool(path.join(tempHome(t), 'spool')), logger, delivery: { wake() {} } });
  const sock = new FakeSocket(socketOptions);
  core.attach(sock);
  const server = createServer({ '/send': (b) => core.handleSend(b), '/presence': (b) => core.handlePresence(b) }, logger);
  await listen(server, 0);
  t.after(() => new Promise((resolve) => {
    core.detach();
    server.close(resolve);
    server.closeAllConnections();
  }));
  const post = async (route, body, method = 'POST') => {
    const res = await fetch(`http://127.0.0.1:${server.address().port}${route}`, {
      method, headers: { 'Content-Type': 'application/json' }, body: method === 'POST' ? (typeof body === 'string' ? body : JSON.stringify(body)) : undefined,
    });
    return { status: res.status, body: await res.json() };
  };
  return { core, sock, post, logger };
}

describe('/send', () => {
  test('answers 200 with the id once the library took the text, and keeps it for retries', async (t) => {
    const { core, sock, post } = await bridgeOnLoopback(t);
    sock.open();
    const reply = await post('/send', { to: OWNER, text: 'Hello, Boss.' });
    assert.deepEqual(reply, { status: 200, body: { status: 'sent', id: 'SENT1' } });
    assert.deepEqual(sock.calls.sendMessage, [{ jid: OWNER, content: { text: 'Hello, Boss.' } }]);
    assert.deepEqual(core.getMessage({ id: 'SENT1' }), { extendedTextMessage: { text: 'Hello, Boss.' } });
  });

  const bad = [
    ['not JSON', '{"to": '],
    ['no "to"', { text: 'x' }],
    ['a group', { to: '120363012345678901@g.us', text: 'x' }],
    ['no digits', { to: '@s.whatsapp.net', text: 'x' }],
    ['a text that is not a text', { to: OWNER, text: 5 }],
    ['an array', [OWNER, 'x']],
  ];
  for (const [name, body] of bad) {
    test(`refuses ${name} with 400 and a JSON error`, async (t) => {
      const { sock, post } = await bridgeOnLoopback(t);
      sock.open();
      const reply = await post('/send', body);
      assert.equal(reply.status, 400);
      assert.equal(typeof reply.body.error, 'string');
      assert.equal(sock.calls.sendMessage.length, 0);
    });
  }

  test('answers 503 while not connected, 502 when the library refuses, 405 and 404 elsewhere', async (t) => {
    const { sock, post } = await bridgeOnLoopback(t, { sendResult: async () => { throw new Error('no session'); } });
    assert.equal((await post('/send', { to: OWNER, text: 'x' })).status, 503);
    sock.open();
    const refused = await post('/send', { to: OWNER, text: 'x' });
    assert.deepEqual([refused.status, refused.body.error], [502, 'WhatsApp did not take the message: no session']);
    assert.equal((await post('/send', undefined, 'GET')).status, 405);
    assert.equal((await post('/other', {})).status, 404);
  });

  test('a body over 1 MiB is refused with 413', async (t) => {
    const { sock, post } = await bridgeOnLoopback(t);
    sock.open();
    const reply = await post('/send', { to: OWNER, text: 'x'.repeat(1024 * 1024 + 1) }).catch((error) => ({ status: error.cause?.code ?? 'reset' }));
    assert.ok(reply.status === 413 || reply.status === 'reset' || reply.status === 'ECONNRESET' || reply.status === 'UND_ERR_SOCKET', String(reply.status));
    assert.equal(sock.calls.sendMessage.length, 0);
  });
});

describe('/presence', () => {
  test('composing is renewed every 8 s until a message goes to that chat', async (t) => {
    const { core, sock } = await bridgeOnLoopback(t);
    sock.open();
    mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
    t.after(() => mock.timers.reset());
    assert.equal((await core.handlePresence({ to: OWNER, state: 'composing' })).status, 200);
    mock.timers.tick(RENEW_MS * 2);
    assert.equal(sock.calls.sendPresenceUpdate.length, 3);
    await core.handleSend({ to: OWNER, text: 'done' });
    mock.timers.tick(RENEW_MS * 3);
    assert.deepEqual(sock.calls.sendPresenceUpdate.map((call) => call.state), ['composing', 'composing', 'composing']);
  });

  test('paused stops the renewal, and it never outlasts 60 s', async (t) => {
    const { core, sock } = await bridgeOnLoopback(t);
    sock.open();
    mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
    t.after(() => mock.timers.reset());
    await core.handlePresence({ to: OWNER, state: 'composing' });
    mock.timers.tick(RENEW_MS);
    await core.handlePresence({ to: OWNER, state: 'paused' });
    mock.timers.tick(RENEW_MS * 4);
    assert.deepEqual(sock.calls.sendPresenceUpdate.map((call) => call.state), ['composing', 'composing', 'paused']);

    sock.calls.sendPresenceUpdate.length = 0;
    await core.handlePresence({ to: OWNER, state: 'composing' });
    mock.timers.tick(LIMIT_MS * 2);
    assert.equal(sock.calls.sendPresenceUpdate.length, 1 + Math.floor(LIMIT_MS / RENEW_MS));
    assert.equal(core.presence.isRenewing(OWNER), false);
  });

  test('a state other than composing or paused is 400', async (t) => {
    const { sock, post } = await bridgeOnLoopback(t);
    sock.open();
    assert.equal((await post('/presence', { to: OWNER, state: 'recording' })).status, 400);
    assert.equal(sock.calls.sendPresenceUpdate.length, 0);
  });
});

test('the sent store keeps the last messages, bounded in count and bytes', () => {
  const store = new SentStore({ maxMessages: 3, maxBytes: 1000 });
  for (let n = 1; n <= 5; n++) store.add(`M${n}`, { conversation: `${n}` }, 10);
  assert.deepEqual([store.get('M1'), store.get('M2'), store.get('M5')], [undefined, undefined, { conversation: '5' }]);
  store.add('BIG', { conversation: 'big' }, 995);
  assert.deepEqual([store.size, store.get('BIG')], [1, { conversation: 'big' }]);
});
