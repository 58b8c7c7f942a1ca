// The spool and its delivery to Kelvo over real HTTP on Kelvo's Unix
// socket: in order, once, across restarts, through Kelvo being down or busy.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { Delivery } from '../src/delivery.js';
import { KelvoClient } from '../src/kelvo-client.js';
import { Spool, SpoolFull } from '../src/spool.js';
import { captureLogger, fakeKelvo, tempHome, textsOf, until } from './support/helpers.js';

const FAST = { initialMs: 5, maxMs: 20 };
const text = (n) => ({ id: `ID${n}`, kind: 'text', sender: '123', message: `message ${n}`, key: { remoteJid: '123@s.whatsapp.net', id: `ID${n}` } });

// A fake Kelvo on a socket of its own home.
const kelvoOn = (t, respond) => fakeKelvo(t, respond, { socketPath: path.join(tempHome(t), 'kelvo.sock') });

function deliver(t, spool, socketPath, onDelivered) {
  const logger = captureLogger();
  const client = new KelvoClient({ socketPath });
  const delivery = new Delivery({ spool, client, logger, retry: FAST, onDelivered });
  delivery.start();
  t.after(async () => {
    await delivery.stop();
    client.close();
  });
  return { delivery, logger };
}

describe('spool', () => {
  test('entries are files of mode 0600 in a folder of 0700, read back in order after a restart', (t) => {
    const dir = path.join(tempHome(t), 'bridge', 'spool');
    const spool = new Spool(dir);
    for (let n = 1; n <= 12; n++) spool.add(text(n));
    spool.add({ ...text(13), kind: 'audio', message: undefined, mimetype: 'audio/ogg', media: Buffer.from('voice') });
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    for (const name of fs.readdirSync(dir)) assert.equal(fs.statSync(path.join(dir, name)).mode & 0o777, 0o600, name);
    spool.remove(spool.first());
    const reopened = new Spool(dir);
    assert.deepEqual(reopened.entries.map((entry) => entry.id), [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13].map((n) => `ID${n}`));
    assert.deepEqual(reopened.mediaOf(reopened.entries.at(-1)), Buffer.from('voice'));
    reopened.add(text(14));
    assert.equal(reopened.entries.at(-1).seq, 14); // numbering goes on after the highest
  });

  test('what a crash leaves is cleaned up at open: a half write, a voice note without its entry', (t) => {
    const dir = path.join(tempHome(t), 'spool');
    const spool = new Spool(dir);
    spool.add(text(1));
    fs.writeFileSync(path.join(dir, '.0000000000000002.json.999.1.tmp'), '{"id": "ID2", "sen');
    fs.writeFileSync(path.join(dir, '0000000000000003.audio'), 'orphan');
    const reopened = new Spool(dir);
    assert.deepEqual(reopened.entries.map((entry) => entry.id), ['ID1']);
    assert.deepEqual(fs.readdirSync(dir), ['0000000000000001.json']);
  });

  test('the rejected folder keeps the last entries only', (t) => {
    const dir = path.join(tempHome(t), 'spool');
    const spool = new Spool(dir, { maxRejected: 2 });
    for (let n = 1; n <= 3; n++) spool.add({ ...text(n), kind: 'audio', message: undefined, mimetype: 'audio/ogg', media: Buffer.from('v') });
    while (spool.size > 0) spool.reject(spool.first());
    assert.deepEqual(fs.readdirSync(path.join(dir, 'rejected')).sort(),
      ['0000000000000002.audio', '0000000000000002.json', '0000000000000003.audio', '0000000000000003.json']);
  });

  test('full in entries or in bytes', (t) => {
    const byCount = new Spool(path.join(tempHome(t), 'a'), { maxEntries: 2 });
    byCount.add(text(1));
    byCount.add(text(2));
    assert.throws(() => byCount.add(text(3)), SpoolFull);
    const byBytes = new Spool(path.join(tempHome(t), 'b'), { maxBytes: 4096 });
    assert.throws(() => byBytes.add({ ...text(1), message: 'x'.repeat(5000) }), SpoolFull);
  });
});

describe('delivery to Kelvo', () => {
  test('texts carry sender, message and id; voice notes their bytes, X-Sender and X-Message-Id', async (t) => {
    const kelvo = await kelvoOn(t);
    const spool = new Spool(path.join(tempHome(t), 'spool'));
    spool.add(text(1));
    spool.add({ ...text(2), kind: 'audio', message: undefined, mimetype: 'audio/ogg', media: Buffer.from('OggS') });
    const delivered = [];
    deliver(t, spool, kelvo.socketPath, (entry, reply) => delivered.push([entry.id, reply.status]));
    await until(() => spool.size === 0);
    assert.deepEqual(textsOf(kelvo.requests), [{ sender: '123', message: 'message 1', id: 'ID1' }]);
    assert.equal(kelvo.requests[0].headers.host, 'localhost');
    const audio = kelvo.requests[1];
    assert.deepEqual([audio.path, audio.headers['x-sender'], audio.headers['x-message-id'], audio.headers['content-type'], audio.body.toString()],
      ['/whatsapp/incoming/audio', '123', 'ID2', 'audio/ogg', 'OggS']);
    assert.deepEqual(delivered, [['ID1', 'received'], ['ID2', 'received']]);
  });

  test('while Kelvo is busy (503) the first entry is retried and nothing overtakes it', async (t) => {
    let busy = 3;
    const kelvo = await kelvoOn(t, () => (busy-- > 0 ? { status: 503, body: { status: 'busy' } } : { status: 200, body: { status: 'received' } }));
    const spool = new Spool(path.join(tempHome(t), 'spool'));
    for (let n = 1; n <= 3; n++) spool.add(text(n));
    const { logger } = deliver(t, spool, kelvo.socketPath);
    await until(() => spool.size === 0);
    assert.deepEqual(kelvo.requests.map((r) => JSON.parse(r.body).id), ['ID1', 'ID1', 'ID1', 'ID1', 'ID2', 'ID3']);
    // One warning for the outage, one line when it ends.
    assert.equal(logger.lines.filter((line) => line.includes('| WARNING  |')).length, 1);
    assert.ok(logger.has('INFO', 'Kelvo is answering again'));
  });

  test('while Kelvo is down the spool waits, and goes out in order once it is up', async (t) => {
    const socketPath = path.join(tempHome(t), 'kelvo.sock');
    const spool = new Spool(path.join(tempHome(t), 'spool'));
    const { delivery, logger } = deliver(t, spool, socketPath);
    for (let n = 1; n <= 3; n++) {
      spool.add(text(n));
      delivery.wake();
    }
    await until(() => logger.has('WARNING', `nothing listens on ${socketPath} (ENOENT)`));
    const again = await fakeKelvo(t, undefined, { socketPath });
    await until(() => spool.size === 0);
    assert.deepEqual(textsOf(again.requests).map((body) => body.id), ['ID1', 'ID2', 'ID3']);
  });

  test('any 2xx removes the entry; a refusal for good moves it aside and the rest go on', async (t) => {
    const statuses = [204, 413, 200];
    const kelvo = await kelvoOn(t, () => ({ status: statuses.shift(), body: {} }));
    const home = tempHome(t);
    const spool = new Spool(path.join(home, 'spool'));
    for (let n = 1; n <= 3; n++) spool.add(text(n));
    const { logger } = deliver(t, spool, kelvo.socketPath);
    await until(() => spool.size === 0);
    assert.equal(kelvo.requests.length, 3);
    assert.deepEqual(fs.readdirSync(path.join(home, 'spool', 'rejected')), ['0000000000000002.json']);
    assert.ok(logger.has('ERROR', 'Kelvo refused message ID2 from 123 for good (HTTP 413)'));
  });

  test('after an entry was retried and then refused for good, a new entry goes out as soon as it is woken', async (t) => {
    let answered = 0;
    const kelvo = await kelvoOn(t, (request) => {
      if (JSON.parse(request.body).id !== 'ID1') return { status: 200, body: { status: 'received' } };
      return { status: ++answered === 1 ? 503 : 400, body: {} };
    });
    const spool = new Spool(path.join(tempHome(t), 'spool'));
    spool.add(text(1));
    const { delivery, logger } = deliver(t, spool, kelvo.socketPath);
    await until(() => logger.has('ERROR', 'Kelvo refused message ID1'));
    spool.add(text(2));
    delivery.wake();
    await until(() => spool.size === 0);
    assert.deepEqual(textsOf(kelvo.requests).map((body) => body.id), ['ID1', 'ID1', 'ID2']);
  });
});
