// Which messages reach the spool, and as which sender: the library's
// message shapes through the core, on a fake socket.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import { BridgeCore } from '../src/core.js';
import { Spool } from '../src/spool.js';
import { FakeSocket } from './support/fake-socket.js';
import { FIXTURES, HISTORY_BATCH, NOW, OWNER_DIGITS, OWNER_LID, VOICE_BYTES } from './support/fixtures.js';
import { captureLogger, tempHome } from './support/helpers.js';

async function connectedCore(t, { linkedAtSeconds = NOW - 3600, download } = {}) {
  const logger = captureLogger();
  const spool = new Spool(path.join(tempHome(t), 'spool'), { logger });
  const woken = { count: 0 };
  const core = new BridgeCore({
    ownerDigits: OWNER_DIGITS, spool, logger, linkedAtSeconds,
    delivery: { wake: () => woken.count++ },
    download: download ?? (async () => VOICE_BYTES),
  });
  const sock = new FakeSocket({ lidForPn: { [`${OWNER_DIGITS}@s.whatsapp.net`]: `${OWNER_LID}@lid` } });
  core.attach(sock);
  sock.open();
  await core.settled(); // the owner's LID looked up
  return { core, sock, spool, logger, woken };
}

describe('incoming messages', () => {
  const cases = [
    { name: 'a phone-number sender', fixture: 'phoneSender', sender: OWNER_DIGITS, message: 'hello from a number' },
    { name: 'a LID sender with remoteJidAlt', fixture: 'lidWithAlt', sender: '15550002222', message: 'hi from a lid' },
    { name: 'the owner by LID alone', fixture: 'ownerByLid', sender: OWNER_DIGITS, message: 'the owner writing from a lid' },
    { name: 'an ephemeral text', fixture: 'ephemeralText', sender: OWNER_DIGITS, message: 'disappearing' },
    { name: 'a LID sender without a number', fixture: 'lidWithoutAlt', log: ['WARNING', '987654321098765@lid is not forwarded'] },
    { name: 'a group message', fixture: 'group' },
    { name: "the bridge's own message", fixture: 'ownMessage' },
    { name: 'a status broadcast', fixture: 'statusBroadcast' },
    { name: 'a reaction', fixture: 'reaction' },
    { name: 'a protocol message', fixture: 'protocol' },
    { name: 'an image', fixture: 'image', log: ['INFO', 'Not forwarded to Kelvo: an image'] },
  ];
  for (const { name, fixture, sender, message, log } of cases) {
    test(name, async (t) => {
      const { core, sock, spool, logger } = await connectedCore(t);
      sock.upsert([FIXTURES[fixture]]);
      await core.settled();
      if (sender) {
        assert.equal(spool.size, 1);
        assert.deepEqual({ sender: spool.first().sender, message: spool.first().message, id: spool.first().id },
          { sender, message, id: FIXTURES[fixture].key.id });
      } else {
        assert.equal(spool.size, 0);
      }
      if (log) assert.ok(logger.has(...log), logger.lines.join('\n'));
      // Never the text of a message in a log line.
      const text = FIXTURES[fixture].message?.conversation ?? FIXTURES[fixture].message?.extendedTextMessage?.text;
      if (text) assert.ok(!logger.lines.some((line) => line.includes(text)), logger.lines.join('\n'));
    });
  }

  test('a voice note is downloaded and spooled with its bytes', async (t) => {
    const { core, sock, spool } = await connectedCore(t);
    sock.upsert([FIXTURES.voiceNote]);
    await core.settled();
    const entry = spool.first();
    assert.deepEqual({ kind: entry.kind, sender: entry.sender, mimetype: entry.mimetype }, { kind: 'audio', sender: OWNER_DIGITS, mimetype: 'audio/ogg' });
    assert.deepEqual(spool.audioOf(entry), VOICE_BYTES);
  });

  test('a voice note that cannot be downloaded is logged, not spooled', async (t) => {
    const { core, sock, spool, logger } = await connectedCore(t, { download: async () => { throw new Error('media gone'); } });
    sock.upsert([FIXTURES.voiceNote]);
    await core.settled();
    assert.equal(spool.size, 0);
    assert.ok(logger.has('ERROR', 'could not be downloaded: media gone'));
  });

  test('history is not forwarded, messages that waited while offline are', async (t) => {
    const { core, sock, spool } = await connectedCore(t);
    sock.ev.emit('messaging-history.set', { chats: [], contacts: [], messages: HISTORY_BATCH, syncType: 2 });
    sock.upsert(HISTORY_BATCH, 'append');
    const offline = { ...FIXTURES.phoneSender, key: { ...FIXTURES.phoneSender.key, id: '3EB0OFF201' }, messageTimestamp: NOW - 60 };
    sock.upsert([offline], 'append');
    await core.settled();
    assert.deepEqual(spool.entries.map((entry) => entry.id), ['3EB0OFF201']);
  });

  test('a message delivered twice is spooled once', async (t) => {
    const { core, sock, spool, woken } = await connectedCore(t);
    sock.upsert([FIXTURES.phoneSender]);
    sock.upsert([FIXTURES.phoneSender], 'append');
    await core.settled();
    assert.equal(spool.size, 1);
    assert.equal(woken.count, 1);
  });

  test("the owner's LID is learnt from a message that carries their number", async (t) => {
    const logger = captureLogger();
    const spool = new Spool(path.join(tempHome(t), 'spool'), { logger });
    const core = new BridgeCore({ ownerDigits: OWNER_DIGITS, spool, logger, delivery: { wake() {} }, download: async () => VOICE_BYTES });
    const sock = new FakeSocket(); // no mapping known at start
    core.attach(sock);
    sock.open();
    sock.upsert([{ ...FIXTURES.ownerByLid, key: { ...FIXTURES.ownerByLid.key, id: 'A1', remoteJidAlt: `${OWNER_DIGITS}@s.whatsapp.net` } }]);
    sock.upsert([{ ...FIXTURES.ownerByLid, key: { ...FIXTURES.ownerByLid.key, id: 'A2' } }]);
    await core.settled();
    assert.deepEqual(spool.entries.map((entry) => entry.sender), [OWNER_DIGITS, OWNER_DIGITS]);
  });

  test('a LID the library can map is forwarded with its number', async (t) => {
    const logger = captureLogger();
    const spool = new Spool(path.join(tempHome(t), 'spool'), { logger });
    const core = new BridgeCore({ ownerDigits: OWNER_DIGITS, spool, logger, delivery: { wake() {} } });
    const sock = new FakeSocket({ pnForLid: { '987654321098765@lid': '15550004444:3@s.whatsapp.net' } });
    core.attach(sock);
    sock.open();
    sock.upsert([FIXTURES.lidWithoutAlt]);
    await core.settled();
    assert.equal(spool.first().sender, '15550004444');
  });
});
