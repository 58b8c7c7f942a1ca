// Which messages reach the spool, and as which sender: the library's
// message shapes through the core, on a fake socket. Only the owner's are
// taken; a stranger's are never downloaded, stored or marked read.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, mock, test } from 'node:test';

import { BridgeCore, STRANGER_LOG_WINDOW_MS } from '../src/core.js';
import { Spool } from '../src/spool.js';
import { FakeSocket } from './support/fake-socket.js';
import { FIXTURES, HISTORY_BATCH, NOW, OWNER_DIGITS, OWNER_LID, STRANGER_MAPPING, STRANGER_MESSAGES, VOICE_BYTES } from './support/fixtures.js';
import { captureLogger, tempHome } from './support/helpers.js';

async function connectedCore(t, { linkedAtSeconds = NOW - 3600, download, ownerDigits = OWNER_DIGITS } = {}) {
  const logger = captureLogger();
  const spoolDir = path.join(tempHome(t), 'spool');
  const spool = new Spool(spoolDir, { logger });
  const woken = { count: 0 };
  const downloads = [];
  const core = new BridgeCore({
    ownerDigits, spool, logger, linkedAtSeconds,
    delivery: { wake: () => woken.count++ },
    download: async (msg, sock) => {
      downloads.push(msg.key.id);
      return (download ?? (async () => VOICE_BYTES))(msg, sock);
    },
  });
  const sock = new FakeSocket({ lidForPn: { [`${OWNER_DIGITS}@s.whatsapp.net`]: `${OWNER_LID}@lid` }, pnForLid: STRANGER_MAPPING });
  core.attach(sock);
  sock.open();
  await core.settled(); // the owner's LID looked up
  return { core, sock, spool, spoolDir, logger, woken, downloads };
}

describe('incoming messages', () => {
  const cases = [
    { name: 'a phone-number sender', fixture: 'phoneSender', sender: OWNER_DIGITS, message: 'hello from a number' },
    { name: 'the owner by a new LID with their number', fixture: 'ownerLidWithAlt', sender: OWNER_DIGITS, message: 'hi from a lid' },
    { name: 'the owner by LID alone', fixture: 'ownerByLid', sender: OWNER_DIGITS, message: 'the owner writing from a lid' },
    { name: 'an ephemeral text', fixture: 'ephemeralText', sender: OWNER_DIGITS, message: 'disappearing' },
    { name: 'a text with a lone surrogate: made well-formed', fixture: 'brokenText', sender: OWNER_DIGITS, message: 'caf\ufffd at 9' },
    { name: 'a LID sender without a number', fixture: 'lidWithoutAlt', log: ['INFO', 'Left out message 3EB0LID003 from 987654321098765@lid (WhatsApp gave no phone number for this LID)'] },
    { name: 'a group message', fixture: 'group' },
    { name: "the bridge's own message", fixture: 'ownMessage' },
    { name: 'a status broadcast', fixture: 'statusBroadcast' },
    { name: 'a reaction', fixture: 'reaction' },
    { name: 'a protocol message', fixture: 'protocol' },
    { name: 'a sticker', fixture: 'sticker', log: ['INFO', 'Not forwarded to Kelvo: a sticker (message 3EB0STK011)'] },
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
    assert.deepEqual(spool.mediaOf(entry), VOICE_BYTES);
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

  test("a LID the library maps to the owner's number is the owner", async (t) => {
    const logger = captureLogger();
    const spool = new Spool(path.join(tempHome(t), 'spool'), { logger });
    const core = new BridgeCore({ ownerDigits: OWNER_DIGITS, spool, logger, delivery: { wake() {} } });
    const sock = new FakeSocket({ pnForLid: { '987654321098765@lid': `${OWNER_DIGITS}:3@s.whatsapp.net` } });
    core.attach(sock);
    sock.open();
    sock.upsert([FIXTURES.lidWithoutAlt]);
    await core.settled();
    assert.equal(spool.first().sender, OWNER_DIGITS);
    assert.deepEqual([core.owner.lid, core.owner.replyChat()], ['987654321098765', '987654321098765@lid']);
  });

  const variants = [
    { master: '+55 11 98765 4321', from: '551187654321@s.whatsapp.net', sender: '5511987654321' },
    { master: '+55 11 8765 4321', from: '5511987654321@s.whatsapp.net', sender: '551187654321' },
    { master: '+52 55 1234 5678', from: '5215512345678@s.whatsapp.net', sender: '525512345678' },
    { master: '+54 11 1234 5678', from: '5491112345678@s.whatsapp.net', sender: '541112345678' },
  ];
  for (const { master, from, sender } of variants) {
    test(`MASTER_NUMBER ${master} writing as ${from} is forwarded as ${sender}`, async (t) => {
      const { core, sock, spool } = await connectedCore(t, { ownerDigits: sender });
      sock.upsert([{ ...FIXTURES.phoneSender, key: { ...FIXTURES.phoneSender.key, remoteJid: from } }]);
      await core.settled();
      assert.deepEqual([spool.size, spool.first().sender, core.owner.replyChat()], [1, sender, from]);
    });
  }
});

describe('strangers', () => {
  for (const { name, msg } of STRANGER_MESSAGES) {
    test(`${name}: left out, nothing downloaded, stored or logged of it`, async (t) => {
      const { core, sock, spool, spoolDir, logger, downloads, woken } = await connectedCore(t);
      sock.upsert([msg]);
      await core.settled();
      assert.deepEqual([spool.size, fs.readdirSync(spoolDir), downloads, woken.count, sock.calls.readMessages], [0, [], [], 0, []]);
      assert.equal(core.owner.replyChat(), `${OWNER_DIGITS}@s.whatsapp.net`);
      const leftOut = logger.lines.filter((line) => line.includes('Left out message'));
      assert.equal(leftOut.length, 1, logger.lines.join('\n'));
      assert.ok(leftOut[0].includes(`| INFO     | Left out message ${msg.key.id} from ${msg.key.remoteJid}`), leftOut[0]);
      const texts = [...JSON.stringify(msg.message).matchAll(/"(?:conversation|text|caption)":"([^"]*)"/g)].map((match) => match[1]);
      for (const text of texts) assert.ok(!logger.lines.some((line) => line.includes(text)), text);
    });
  }

  test('10,000 texts and 10,000 voice notes of 31 MiB from strangers: nothing on disk, one line a minute, and the owner still gets through', async (t) => {
    mock.timers.enable({ apis: ['setTimeout', 'Date'], now: Date.now() });
    t.after(() => mock.timers.reset());
    const { core, sock, spool, spoolDir, logger, downloads } = await connectedCore(t);
    const text = STRANGER_MESSAGES.find(({ name }) => name === 'text from a number').msg;
    const voice = STRANGER_MESSAGES.find(({ name }) => name === 'voice note from a LID with its number').msg;
    for (let n = 0; n < 10_000; n++) {
      sock.upsert([{ ...text, key: { ...text.key, id: `FLOODT${n}` } }, { ...voice, key: { ...voice.key, id: `FLOODV${n}` } }]);
    }
    await core.settled();
    assert.deepEqual([spool.size, spool.bytes, fs.readdirSync(spoolDir), downloads.length], [0, 0, [], 0]);
    mock.timers.tick(STRANGER_LOG_WINDOW_MS);
    const lines = logger.lines.filter((line) => line.includes('senders other than the owner') || line.includes('Left out message'));
    assert.equal(lines.length, 2, lines.join('\n'));
    assert.match(lines[1], /\| INFO {5}\| 19999 more message\(s\) from senders other than the owner were left out in the last minute/);
    sock.upsert([FIXTURES.phoneSender]);
    await core.settled();
    assert.deepEqual([spool.size, spool.first().sender], [1, OWNER_DIGITS]);
  });
});
