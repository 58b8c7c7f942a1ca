// The owner in every form WhatsApp gives: the shared table of phone-number
// ids (the C++ Cloud API bridge's test reads it too), the chats /send may
// name, and the owner's chat id kept across a restart.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { Owner, ownerIds } from '../src/owner.js';
import { digitsOf } from '../src/settings.js';
import { captureLogger, tempHome } from './support/helpers.js';

const TABLE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'data', 'owner_ids.json');

describe('owner ids', () => {
  const cases = JSON.parse(fs.readFileSync(TABLE, 'utf8'));
  for (const { master, sender, owner } of cases) {
    test(`MASTER_NUMBER ${JSON.stringify(master)}, sender ${JSON.stringify(sender)}: ${owner ? 'the owner' : 'a stranger'}`, () => {
      assert.equal(ownerIds(digitsOf(master)).has(sender), owner);
    });
  }

  test('each form gives the other, and nothing else', () => {
    assert.deepEqual([...ownerIds('5511987654321')], ['5511987654321', '551187654321']);
    assert.deepEqual([...ownerIds('5215512345678')], ['5215512345678', '525512345678']);
    assert.deepEqual([...ownerIds('447700900123')], ['447700900123']);
    assert.deepEqual([...ownerIds('')], []);
  });
});

describe('the chats that are the owner', () => {
  const owner = new Owner({ masterDigits: '5511987654321' });
  owner.learnLid('111122223333444');
  const cases = [
    ['5511987654321@s.whatsapp.net', true],
    ['551187654321@s.whatsapp.net', true],
    ['111122223333444@lid', true],
    ['5511987654320@s.whatsapp.net', false],
    ['15511987654321@s.whatsapp.net', false],
    ['11987654321@s.whatsapp.net', false],
    ['999988887777666@lid', false],
    ['5511987654321@lid', false],
    ['5511987654321@g.us', false],
    ['5511987654321:3@s.whatsapp.net', false],
    ['+5511987654321@s.whatsapp.net', false],
  ];
  for (const [jid, expected] of cases) {
    test(`${jid}: ${expected ? 'the owner' : 'not the owner'}`, () => assert.equal(owner.isOwnerChat(jid), expected));
  }

  test('a LID names the owner only once WhatsApp tied it to them', () => {
    assert.equal(new Owner({ masterDigits: '5511987654321' }).isOwnerChat('111122223333444@lid'), false);
  });
});

describe("the owner's chat id", () => {
  test('replies go to the id of the last message, also after a restart; another MASTER_NUMBER starts afresh', (t) => {
    const file = path.join(tempHome(t), 'owner.json');
    const logger = captureLogger();
    const first = new Owner({ masterDigits: '5511987654321', file, logger });
    assert.equal(first.replyChat(), '5511987654321@s.whatsapp.net');
    first.heard('551187654321@s.whatsapp.net', '111122223333444');
    assert.equal(first.replyChat(), '551187654321@s.whatsapp.net');
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.ok(logger.has('INFO', "The owner's WhatsApp LID is known (111122223333444@lid)"));

    const restarted = new Owner({ masterDigits: '5511987654321', file, logger });
    assert.deepEqual([restarted.replyChat(), restarted.lid], ['551187654321@s.whatsapp.net', '111122223333444']);
    restarted.heard('111122223333444@lid');
    assert.equal(new Owner({ masterDigits: '5511987654321', file }).replyChat(), '111122223333444@lid');

    const another = new Owner({ masterDigits: '447700900123', file });
    assert.deepEqual([another.replyChat(), another.lid], ['447700900123@s.whatsapp.net', undefined]);
  });

  test('a damaged or foreign record is not trusted', (t) => {
    const file = path.join(tempHome(t), 'owner.json');
    for (const record of ['{"master": "5511987654321", "chat": "15550002222@s.whatsapp.net", "lid": "x@lid"}', '{"master": ']) {
      fs.writeFileSync(file, record);
      const owner = new Owner({ masterDigits: '5511987654321', file, logger: captureLogger() });
      assert.deepEqual([owner.replyChat(), owner.lid], ['5511987654321@s.whatsapp.net', undefined]);
    }
  });
});
