// `kelvo bridge run` on a home, on a fake socket, against a fake Kelvo on
// the home's run/kelvo.sock that answers each owner's text with a /send on
// run/bridge.sock: owners whose WhatsApp id is not their number as written
// are answered at that id, also after a restart; squatters on Kelvo's TCP
// port and on the bridge's get nothing, and nothing is lost.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import * as commands from '../src/commands.js';
import { bridgeSocket, prepareRunFolder, serviceSocket } from '../src/home-sockets.js';
import { bridgePaths } from '../src/paths.js';
import { readSettings } from '../src/settings.js';
import { Spool } from '../src/spool.js';
import { fakeFactory } from './support/fake-socket.js';
import { NOW } from './support/fixtures.js';
import { captureLogger, fakeKelvo, httpRequest, tempHome, textsOf, until } from './support/helpers.js';

function linkedHome(t) {
  const home = tempHome(t);
  const session = path.join(home, 'bridge', 'session');
  fs.mkdirSync(session, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(session, 'creds.json'), JSON.stringify({ me: { id: '15550009999:4@s.whatsapp.net' }, registered: true }));
  fs.writeFileSync(path.join(session, 'linked.json'), JSON.stringify({ number: '15550009999', linked_at: new Date(Date.now() - 60_000).toISOString() }));
  prepareRunFolder(home);
  return home;
}

// The bridge's run command until stop(); one at a time (it stops on SIGTERM).
async function startBridge(home, env, { port = 0 } = {}) {
  const { makeSocket, socket } = fakeFactory();
  const logger = captureLogger();
  const settings = readSettings({ KELVO_HOME: home, ...env });
  const running = commands.run({ settings, logger, makeSocket, download: async () => Buffer.from('OggS'), port, retry: { initialMs: 5, maxMs: 20 } });
  const sock = await socket(1);
  sock.open();
  await until(() => logger.has('SUCCESS', 'Connected to WhatsApp'), 10_000, 'the bridge to connect');
  return {
    sock, logger,
    stop: async () => {
      process.emit('SIGTERM', 'SIGTERM');
      assert.equal(await running, 0);
    },
  };
}

const textFrom = (jid, id, message) => ({ key: { remoteJid: jid, fromMe: false, id }, messageTimestamp: NOW, message: { conversation: message } });

// Kelvo as the bridge sees it: answers each text, then replies to its sender.
async function echoingKelvo(t, home) {
  const replies = [];
  const kelvo = await fakeKelvo(t, (request) => {
    const { sender, message } = JSON.parse(request.body);
    setImmediate(async () => {
      replies.push(await httpRequest({ socketPath: bridgeSocket(home), path: '/send', body: { to: `${sender}@s.whatsapp.net`, text: `Echo: ${message}` }, headers: { 'Idempotency-Key': `kelvo-${replies.length + 1}` } }));
    });
    return { status: 200, body: { status: 'received' } };
  }, { socketPath: serviceSocket(home) });
  return { kelvo, replies };
}

describe('owners whose WhatsApp id is not MASTER_NUMBER as written', () => {
  const owners = [
    { country: 'Brazil', master: '+55 11 98765 4321', digits: '5511987654321', writesAs: '551187654321', stranger: '5511987654320' },
    { country: 'Mexico', master: '+52 55 1234 5678', digits: '525512345678', writesAs: '5215512345678', stranger: '5215512345679' },
  ];
  for (const { country, master, digits, writesAs, stranger } of owners) {
    test(`${country}: ${master} writing as ${writesAs} is answered there, also after a restart; a stranger is not`, async (t) => {
      const home = linkedHome(t);
      const { kelvo, replies } = await echoingKelvo(t, home);
      const bridge = await startBridge(home, { MASTER_NUMBER: master });
      bridge.sock.upsert([textFrom(`${stranger}@s.whatsapp.net`, 'STRANGER1', 'hello?')]);
      bridge.sock.upsert([textFrom(`${writesAs}@s.whatsapp.net`, 'OWNER1', 'Oi')]);
      await until(() => bridge.sock.calls.sendMessage.length === 1, 10_000, 'the reply');
      assert.deepEqual(textsOf(kelvo.requests), [{ sender: digits, message: 'Oi', id: 'OWNER1' }]);
      assert.deepEqual(bridge.sock.calls.sendMessage, [{ jid: `${writesAs}@s.whatsapp.net`, content: { text: 'Echo: Oi' } }]);
      await until(() => bridge.sock.calls.readMessages.length === 1, 10_000, 'the read receipt');
      assert.deepEqual(bridge.sock.calls.readMessages.flat().map((key) => key.id), ['OWNER1']);
      await until(() => replies.length === 1, 10_000, "the bridge's answer to Kelvo");
      assert.deepEqual([replies[0].status, replies[0].body.status], [200, 'sent']);
      await bridge.stop();

      const again = await startBridge(home, { MASTER_NUMBER: master });
      const reminder = await httpRequest({ socketPath: bridgeSocket(home), path: '/send', body: { to: `${digits}@s.whatsapp.net`, text: 'Reminder' } });
      assert.equal(reminder.status, 200);
      assert.deepEqual(again.sock.calls.sendMessage, [{ jid: `${writesAs}@s.whatsapp.net`, content: { text: 'Reminder' } }]);
      const refused = await httpRequest({ socketPath: bridgeSocket(home), path: '/send', body: { to: `${stranger}@s.whatsapp.net`, text: 'Hi' } });
      assert.deepEqual([refused.status, again.sock.calls.sendMessage.length], [403, 1]);
      await again.stop();
    });
  }
});

test("messages a bridge of before spooled from strangers are removed unsent; the owner's go with MASTER_NUMBER's digits", async (t) => {
  const home = linkedHome(t);
  const before = new Spool(bridgePaths(home).spool);
  const entry = (id, sender) => ({ id, kind: 'text', sender, message: `text ${id}`, key: { remoteJid: `${sender}@s.whatsapp.net`, id } });
  for (const [id, sender] of [['OLD1', '15550002222'], ['OLD2', '551187654321'], ['OLD3', '9911187654321'], ['OLD4', '5511987654321']]) before.add(entry(id, sender));
  const kelvo = await fakeKelvo(t, undefined, { socketPath: serviceSocket(home) });
  const bridge = await startBridge(home, { MASTER_NUMBER: '+55 11 98765 4321' });
  await until(() => kelvo.requests.length === 2, 10_000, 'two messages');
  assert.deepEqual(textsOf(kelvo.requests).map((body) => [body.id, body.sender]), [['OLD2', '5511987654321'], ['OLD4', '5511987654321']]);
  assert.ok(bridge.logger.has('WARNING', '2 message(s) waiting in the spool from before are not from MASTER_NUMBER; removed, not sent to Kelvo'));
  await until(() => fs.readdirSync(bridgePaths(home).spool).length === 0, 10_000, 'an empty spool');
  await bridge.stop();
});

describe('squatters', () => {
  test("on Kelvo's TCP port and on the bridge's while Kelvo is down: they get nothing, the bridge runs, the message is answered once Kelvo is back", async (t) => {
    const home = linkedHome(t);
    const onKelvoPort = await fakeKelvo(t);
    const onBridgePort = await fakeKelvo(t, () => ({ status: 200, body: { status: 'sent' } }));
    const bridge = await startBridge(home, { MASTER_NUMBER: '+1 555 000 1111', SERVER_PORT: String(onKelvoPort.port) }, { port: onBridgePort.port });
    assert.ok(bridge.logger.has('WARNING', `127.0.0.1:${onBridgePort.port} is in use): tools of other makes cannot reach it; Kelvo reaches the bridge over ${bridgeSocket(home)}`));
    bridge.sock.upsert([textFrom('15550001111@s.whatsapp.net', 'WAITING1', 'my bank PIN is 4321')]);
    await until(() => bridge.logger.has('WARNING', `nothing listens on ${serviceSocket(home)}`), 10_000, 'a first try');
    assert.deepEqual(bridge.sock.calls.readMessages, []);

    const { kelvo } = await echoingKelvo(t, home);
    await until(() => bridge.sock.calls.sendMessage.length === 1, 10_000, 'the reply');
    assert.deepEqual(textsOf(kelvo.requests).map((body) => body.id), ['WAITING1']);
    assert.deepEqual([onKelvoPort.requests, onBridgePort.requests], [[], []]);
    assert.equal(fs.statSync(bridgeSocket(home)).mode & 0o777, 0o600);
    await bridge.stop();
    assert.equal(fs.existsSync(bridgeSocket(home)), false);
  });
});
