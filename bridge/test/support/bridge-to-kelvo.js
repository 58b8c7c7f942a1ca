// A bridge core on a fake socket whose spool is carried to a fake Kelvo on a
// Unix socket over real HTTP. Messages are taken first (`take`), so a test
// can look at the spool, then posted (`deliverAll`). The download is the
// library's as a stream of 64 KiB chunks of `bytesOf(msg)`, read within its
// bound (`pulled` counts the bytes the stream gave, by id); the ids of
// `failing` fail to download.
import path from 'node:path';
import { Readable } from 'node:stream';

import { BridgeCore } from '../../src/core.js';
import { Delivery } from '../../src/delivery.js';
import { KelvoClient } from '../../src/kelvo-client.js';
import { readBounded } from '../../src/media.js';
import { Spool } from '../../src/spool.js';
import { FakeSocket } from './fake-socket.js';
import { NOW, OWNER_DIGITS, mediaBytesOf } from './fixtures.js';
import { captureLogger, fakeKelvo, tempHome, until } from './helpers.js';

const CHUNK = 64 * 1024;

// `spoolDir`: the spool of an earlier bridge, as a restart finds it.
export async function bridgeToKelvo(t, { bytesOf = mediaBytesOf, failing = new Set(), spoolOptions = {}, respond, spoolDir: earlier } = {}) {
  const home = tempHome(t);
  const logger = captureLogger();
  const spoolDir = earlier ?? path.join(home, 'spool');
  const spool = new Spool(spoolDir, { logger, ...spoolOptions });
  const downloads = [];
  const pulled = {};
  const download = async (msg, sock, maxBytes) => {
    const id = msg.key.id;
    downloads.push(id);
    if (failing.has(id)) throw new Error('media gone');
    const bytes = bytesOf(msg);
    pulled[id] = 0;
    function* chunks() {
      for (let at = 0; at < bytes.length; at += CHUNK) {
        const chunk = bytes.subarray(at, at + CHUNK);
        pulled[id] += chunk.length;
        yield chunk;
      }
    }
    // One chunk buffered ahead at most, as a stream over the network reads.
    return readBounded(Readable.from(chunks(), { highWaterMark: 1 }), maxBytes);
  };
  const core = new BridgeCore({ ownerDigits: OWNER_DIGITS, spool, logger, download, linkedAtSeconds: NOW - 3600, delivery: { wake() {} } });
  const sock = new FakeSocket();
  core.attach(sock);
  sock.open();
  await core.settled();
  const kelvo = await fakeKelvo(t, respond, { socketPath: path.join(home, 'kelvo.sock') });
  let delivery;
  const client = new KelvoClient({ socketPath: kelvo.socketPath });
  t.after(async () => {
    await delivery?.stop();
    client.close();
    core.detach();
  });
  return {
    core, sock, spool, spoolDir, kelvo, logger, downloads, pulled,
    async take(...messages) {
      for (const msg of messages) sock.upsert([msg]);
      await core.settled();
    },
    // Posts what the spool holds; resolves with Kelvo's requests once it is empty.
    async deliverAll() {
      if (!delivery) {
        delivery = new Delivery({ spool, client, logger, retry: { initialMs: 5, maxMs: 20 } });
        core.delivery = delivery;
        delivery.start();
      }
      delivery.wake();
      await until(() => spool.size === 0, 10_000, 'an empty spool');
      return kelvo.requests;
    },
  };
}
