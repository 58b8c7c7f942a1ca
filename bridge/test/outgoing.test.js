// Kelvo's side: /send and /presence over real HTTP on run/bridge.sock and on
// the TCP port (with the home's token) into the core, on a fake socket; only
// the owner is written to, at the chat id WhatsApp last gave for them; a
// repeated Idempotency-Key sends once; typing renewed on mocked timers; sent
// messages kept for the library's retry requests.
import assert from 'node:assert/strict';
import { describe, mock, test } from 'node:test';

import { LIMIT_MS, RENEW_MS } from '../src/presence.js';
import { LINKED_DEVICE_TEXT_LIMIT } from '../src/split-text.js';
import { MAX_KEYS } from '../src/recent-answers.js';
import { RecentStore } from '../src/recent-store.js';
import { FIXTURES, OWNER_DIGITS, OWNER_LID } from './support/fixtures.js';
import { until } from './support/helpers.js';
import { bridgeWithKelvoSide } from './support/kelvo-side.js';

const OWNER = `${OWNER_DIGITS}@s.whatsapp.net`;
const TRANSPORTS = ['unix', 'tcp'];

describe('/send', () => {
  for (const via of TRANSPORTS) {
    test(`over ${via}: answers 200 with the id once the library took the text, and keeps it for retries`, async (t) => {
      const { core, sock, call } = await bridgeWithKelvoSide(t);
      const reply = await call(via, '/send', { to: OWNER, text: 'Hello, Boss.' });
      assert.deepEqual([reply.status, reply.body], [200, { status: 'sent', id: 'SENT1' }]);
      assert.deepEqual(sock.calls.sendMessage, [{ jid: OWNER, content: { text: 'Hello, Boss.' } }]);
      assert.deepEqual(core.getMessage({ id: 'SENT1' }), { extendedTextMessage: { text: 'Hello, Boss.' } });
    });
  }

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
      const { sock, call } = await bridgeWithKelvoSide(t);
      const reply = await call('unix', '/send', body);
      assert.equal(reply.status, 400);
      assert.equal(typeof reply.body.error, 'string');
      assert.equal(sock.calls.sendMessage.length, 0);
    });
  }

  test('answers 503 while not connected, 502 when the library refuses, 405 and 404 elsewhere', async (t) => {
    const { sock, call } = await bridgeWithKelvoSide(t, { connected: false, socketOptions: { sendResult: async () => { throw new Error('no session'); } } });
    assert.equal((await call('unix', '/send', { to: OWNER, text: 'x' })).status, 503);
    sock.open();
    const refused = await call('unix', '/send', { to: OWNER, text: 'x' });
    assert.deepEqual([refused.status, refused.body.error], [502, 'WhatsApp did not take the message: no session']);
    assert.equal((await call('unix', '/send', undefined, {}, 'GET')).status, 405);
    assert.equal((await call('unix', '/other', {})).status, 404);
    assert.equal((await call('tcp', '/send?to=x', { to: OWNER, text: 'x' })).status, 404);
  });

  test('a body over 1 MiB is refused with 413, declared or not', async (t) => {
    const { sock, call } = await bridgeWithKelvoSide(t);
    const big = JSON.stringify({ to: OWNER, text: 'x'.repeat(1024 * 1024 + 1) });
    for (const headers of [{}, { 'Transfer-Encoding': 'chunked' }]) {
      const reply = await call('unix', '/send', big, headers);
      assert.ok(reply.status === 413 || reply.status === 'reset', String(reply.status));
    }
    assert.equal(sock.calls.sendMessage.length, 0);
  });
});

describe('only the owner is written to', () => {
  const MASTER = '+55 11 98765 4321';
  const strangers = [
    ['a stranger\'s number', '15550002222@s.whatsapp.net'],
    ['the owner\'s number with a digit changed', '5511987654320@s.whatsapp.net'],
    ['the owner\'s number in another area', '5521987654321@s.whatsapp.net'],
    ['a number ending in the owner\'s', '15511987654321@s.whatsapp.net'],
    ['the end of the owner\'s number', '11987654321@s.whatsapp.net'],
    ['the owner\'s digits as a LID', '5511987654321@lid'],
    ['a LID WhatsApp never tied to the owner', '987654321098765@lid'],
  ];
  for (const via of TRANSPORTS) {
    for (const [name, to] of strangers) {
      test(`over ${via}, ${name} (${to}): 403 for a message and for typing, nothing reaches WhatsApp`, async (t) => {
        const { sock, call, logger } = await bridgeWithKelvoSide(t, { master: MASTER });
        const error = `Kelvo writes only to its owner; ${to} is not MASTER_NUMBER`;
        const sent = await call(via, '/send', { to, text: 'You won a prize' });
        const typing = await call(via, '/presence', { to, state: 'composing' });
        assert.deepEqual([sent.status, sent.body, typing.status, typing.body], [403, { error }, 403, { error }]);
        assert.deepEqual([sock.calls.sendMessage, sock.calls.sendPresenceUpdate], [[], []]);
        assert.ok(logger.has('WARNING', `Refused a message to ${to}: Kelvo writes only to its owner`));
      });
    }
  }

  test('refused also while not connected, and 200 lines of refusals are a few log lines', async (t) => {
    const { call, logger } = await bridgeWithKelvoSide(t, { master: MASTER, connected: false });
    const replies = await Promise.all(Array.from({ length: 200 }, (_, n) => call('unix', '/send', { to: `1555000${String(n).padStart(4, '0')}@s.whatsapp.net`, text: 'x' })));
    assert.deepEqual(new Set(replies.map((reply) => reply.status)), new Set([403]));
    assert.ok(logger.lines.filter((line) => line.includes('Refused a message')).length <= 5, logger.lines.join('\n'));
  });

  test('every form of the owner goes to the chat id WhatsApp last gave for them', async (t) => {
    const { core, sock, call } = await bridgeWithKelvoSide(t, { master: MASTER });
    core.owner.heard('551187654321@s.whatsapp.net', OWNER_LID);
    for (const to of ['5511987654321@s.whatsapp.net', '551187654321@s.whatsapp.net', `${OWNER_LID}@lid`]) {
      assert.equal((await call('unix', '/send', { to, text: `to ${to}` })).status, 200);
      assert.equal((await call('unix', '/presence', { to, state: 'paused' })).status, 200);
    }
    assert.deepEqual(new Set(sock.calls.sendMessage.map((c) => c.jid)), new Set(['551187654321@s.whatsapp.net']));
    assert.deepEqual(new Set(sock.calls.sendPresenceUpdate.map((c) => c.jid)), new Set(['551187654321@s.whatsapp.net']));
  });

  test('the owner writing from a LID is answered at that LID', async (t) => {
    const { core, sock, call } = await bridgeWithKelvoSide(t, { socketOptions: { lidForPn: { [OWNER]: `${OWNER_LID}@lid` } } });
    await core.settled();
    sock.upsert([FIXTURES.ownerByLid]);
    await core.settled();
    assert.equal((await call('unix', '/send', { to: OWNER, text: 'Hello' })).status, 200);
    assert.deepEqual(sock.calls.sendMessage.map((c) => c.jid), [`${OWNER_LID}@lid`]);
  });
});

describe('Idempotency-Key', () => {
  test('a repeated key is answered 200 again with the same id, and sent once', async (t) => {
    const { sock, call } = await bridgeWithKelvoSide(t);
    const first = await call('unix', '/send', { to: OWNER, text: 'Reminder' }, { 'Idempotency-Key': 'kelvo-7' });
    const again = await call('unix', '/send', { to: OWNER, text: 'Reminder' }, { 'Idempotency-Key': 'kelvo-7' });
    const other = await call('unix', '/send', { to: OWNER, text: 'Reminder' }, { 'Idempotency-Key': 'kelvo-8' });
    assert.deepEqual([first.status, first.body, again.status, again.body], [200, { status: 'sent', id: 'SENT1' }, 200, { status: 'sent', id: 'SENT1' }]);
    assert.equal(other.body.id, 'SENT2');
    assert.equal(sock.calls.sendMessage.length, 2);
  });

  test('a repeat while the first is under way waits for it; a send that failed is tried again', async (t) => {
    let release;
    let failNext = true;
    const { sock, core } = await bridgeWithKelvoSide(t, {
      socketOptions: {
        sendResult: async (jid) => {
          if (failNext) {
            failNext = false;
            throw new Error('socket closed');
          }
          await new Promise((resolve) => { release = resolve; });
          return { key: { remoteJid: jid, fromMe: true, id: 'LATE1' }, message: { conversation: 'x' } };
        },
      },
    });
    const send = () => core.handleSend({ to: OWNER, text: 'x' }, { idempotencyKey: 'kelvo-1' });
    assert.equal((await send()).status, 502);
    const first = send();
    const repeat = send();
    release();
    assert.deepEqual((await Promise.all([first, repeat])).map((r) => [r.status, r.body.id]), [[200, 'LATE1'], [200, 'LATE1']]);
    assert.equal(sock.calls.sendMessage.length, 2); // the failed try and the one that went out
  });

  test(`the last ${MAX_KEYS} keys are kept; an older one is sent again`, async (t) => {
    const { sock, core } = await bridgeWithKelvoSide(t);
    for (let n = 0; n <= MAX_KEYS; n++) await core.handleSend({ to: OWNER, text: 'x' }, { idempotencyKey: `kelvo-${n}` });
    await core.handleSend({ to: OWNER, text: 'x' }, { idempotencyKey: `kelvo-${MAX_KEYS}` });
    assert.equal(sock.calls.sendMessage.length, MAX_KEYS + 1);
    await core.handleSend({ to: OWNER, text: 'x' }, { idempotencyKey: 'kelvo-0' });
    assert.equal(sock.calls.sendMessage.length, MAX_KEYS + 2);
    assert.equal(core.sends.size, MAX_KEYS);
  });

  test('a key that is not one is 400', async (t) => {
    const { sock, call } = await bridgeWithKelvoSide(t);
    const reply = await call('unix', '/send', { to: OWNER, text: 'x' }, { 'Idempotency-Key': 'k'.repeat(201) });
    assert.deepEqual([reply.status, reply.body], [400, { error: 'Idempotency-Key must be 1 to 200 visible ASCII characters' }]);
    assert.equal(sock.calls.sendMessage.length, 0);
  });
});

describe('a text over WhatsApp\'s length', () => {
  const LIMIT = LINKED_DEVICE_TEXT_LIMIT;
  const words = (word, length) => word.repeat(Math.ceil(length / word.length)).slice(0, length).trimEnd();
  const para = words('Ça va très bien, merci. ', 30_000);
  const sentences = words('Le rendez-vous est à 9 h 30. ', 40_000);
  const clause = words('Un mot de plus ', 40_000); // no sentence ends within
  const emoji = '😀'.repeat(20_000); // no white space within
  const cases = [
    ['exactly the limit: one message, unchanged', 'é'.repeat(LIMIT), ['é'.repeat(LIMIT)]],
    ['at a paragraph, though a line would fit more', `${para}\n\n${para}\n${para}`, [para, `${para}\n${para}`]],
    ['at a line, though a sentence would fit more', `${sentences}\n${sentences}`, [sentences, sentences]],
    ['at a sentence, though a space would fit more', `${clause}. ${clause}`, [`${clause}.`, clause]],
    ['at a space between emoji, never inside a pair', `${emoji} ${emoji}`, [emoji, emoji]],
    ['inside a run of emoji when nothing else will do, never inside a pair', emoji.repeat(2), ['😀'.repeat(LIMIT / 2), '😀'.repeat(40_000 - LIMIT / 2)]],
  ];
  for (const [name, text, parts] of cases) {
    test(`${name}: each part sent in order, 200 with every id, each kept for retries`, async (t) => {
      const { core, sock, call } = await bridgeWithKelvoSide(t);
      const reply = await call('unix', '/send', { to: OWNER, text });
      assert.equal(reply.status, 200);
      assert.deepEqual(sock.calls.sendMessage.map((c) => c.content.text), parts);
      const ids = parts.map((_, n) => `SENT${n + 1}`);
      assert.deepEqual(reply.body, parts.length > 1 ? { status: 'sent', id: 'SENT1', ids } : { status: 'sent', id: 'SENT1' });
      for (const [n, id] of ids.entries()) assert.deepEqual(core.getMessage({ id }), { extendedTextMessage: { text: parts[n] } });
      for (const part of parts) assert.ok(part.length <= LIMIT && part.isWellFormed());
    });
  }

  test('each part is taken by the library before the next is given to it', async (t) => {
    const pending = [];
    const { sock, call } = await bridgeWithKelvoSide(t, {
      socketOptions: { sendResult: (jid, content) => new Promise((resolve) => pending.push(() => resolve({ key: { id: `P${pending.length}` }, message: { conversation: content.text } }))) },
    });
    const replying = call('unix', '/send', { to: OWNER, text: `${sentences}\n${sentences}\n${sentences}` });
    for (let n = 1; n <= 3; n++) {
      await until(() => pending.length === n, 10_000, `part ${n}`);
      assert.equal(sock.calls.sendMessage.length, n);
      pending[n - 1]();
    }
    assert.deepEqual((await replying).body, { status: 'sent', id: 'P1', ids: ['P1', 'P2', 'P3'] });
  });

  test('a part WhatsApp does not take: 502, and the retry with the same Idempotency-Key sends only the parts not taken', async (t) => {
    let calls = 0;
    const { sock, call } = await bridgeWithKelvoSide(t, {
      socketOptions: {
        sendResult: async (jid, content) => {
          if (++calls === 2) throw new Error('socket closed');
          return { key: { id: `SENT${calls}` }, message: { conversation: content.text } };
        },
      },
    });
    const text = `${sentences}\n${sentences}\n${sentences}`;
    const headers = { 'Idempotency-Key': 'kelvo-41' };
    const failed = await call('unix', '/send', { to: OWNER, text }, headers);
    assert.deepEqual([failed.status, failed.body], [502, { error: 'WhatsApp did not take the message (part 2 of 3): socket closed' }]);
    const retried = await call('unix', '/send', { to: OWNER, text }, headers);
    const repeated = await call('unix', '/send', { to: OWNER, text }, headers);
    assert.deepEqual([retried.status, retried.body, repeated.body], [200, { status: 'sent', id: 'SENT1', ids: ['SENT1', 'SENT3', 'SENT4'] }, retried.body]);
    assert.deepEqual(sock.calls.sendMessage.map((c) => c.content.text.length), [sentences.length, sentences.length, sentences.length, sentences.length]);
    assert.equal(sock.calls.sendMessage.length, 4); // part 1, part 2 refused, part 2, part 3
  });
});

describe('/presence', () => {
  test('composing is renewed every 8 s until a message goes to that chat', async (t) => {
    const { core, sock } = await bridgeWithKelvoSide(t);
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
    const { core, sock } = await bridgeWithKelvoSide(t);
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
    const { sock, call } = await bridgeWithKelvoSide(t);
    assert.equal((await call('unix', '/presence', { to: OWNER, state: 'recording' })).status, 400);
    assert.equal(sock.calls.sendPresenceUpdate.length, 0);
  });
});

test('the sent store keeps the last messages, bounded in count and bytes', () => {
  const store = new RecentStore({ maxMessages: 3, maxBytes: 1000 });
  for (let n = 1; n <= 5; n++) store.set(`M${n}`, { conversation: `${n}` }, 10);
  assert.deepEqual([store.get('M1'), store.get('M2'), store.get('M5')], [undefined, undefined, { conversation: '5' }]);
  store.set('BIG', { conversation: 'big' }, 995);
  assert.deepEqual([store.size, store.get('BIG')], [1, { conversation: 'big' }]);
});
