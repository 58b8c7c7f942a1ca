// Quoted replies and edits from the owner, shaped as the library delivers
// them, through the core and the spool to a fake Kelvo on its Unix socket:
// the text webhook's body ("quoted" from the library's copy or from the
// texts the bridge kept; "edits" naming the edited message), and what stays out.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { MAX_KEPT_TEXTS } from '../src/core.js';
import { MAX_QUOTED_CHARS } from '../src/message-text.js';
import { LINKED_DEVICE_TEXT_LIMIT } from '../src/split-text.js';
import { EDITS, FIXTURES, OWNER_DIGITS, REPLIES, editOf } from './support/fixtures.js';
import { bridgeToKelvo } from './support/bridge-to-kelvo.js';
import { textsOf } from './support/helpers.js';

const OWNER = `${OWNER_DIGITS}@s.whatsapp.net`;
const body = (msg, extra = {}) => ({ sender: OWNER_DIGITS, message: msg.message.extendedTextMessage?.text ?? msg.message.conversation, id: msg.key.id, ...extra });
const points = (text) => [...text].length;

describe('quoted replies', () => {
  const quoted = [
    ['the quoted message the library gives', REPLIES.withQuotedMessage, 'Dentist on 14 May at 09:30'],
    ['a quoted extended text', REPLIES.withQuotedExtendedText, 'Flight LH 2043 lands 18:05'],
    ["a quoted picture's caption", REPLIES.quotingImageCaption, 'Concert poster: doors 19:30'],
    ["a quoted document's caption", REPLIES.quotingDocumentCaption, 'electricity bill'],
    ['a quoted voice note the bridge has no text of', REPLIES.quotingVoiceNote, undefined],
    ['a text whose context quotes nothing', REPLIES.notAReply, undefined],
  ];
  for (const [name, msg, text] of quoted) {
    test(`${name}: ${text === undefined ? 'no "quoted"' : '"quoted" in the text webhook'}`, async (t) => {
      const bridge = await bridgeToKelvo(t);
      await bridge.take(msg);
      assert.deepEqual(textsOf(await bridge.deliverAll()), [body(msg, text === undefined ? {} : { quoted: text })]);
      if (text) assert.ok(!bridge.logger.lines.some((line) => line.includes(text)), 'never logged');
    });
  }

  test('a reply with the quoted id only: the text of a message Kelvo sent (each part of a long one), the owner sent, or as the owner edited it', async (t) => {
    const bridge = await bridgeToKelvo(t);
    const sent = await bridge.core.handleSend({ to: OWNER, text: 'Your dentist is on 14 May at 09:30.' });
    const long = await bridge.core.handleSend({ to: OWNER, text: `${'a'.repeat(LINKED_DEVICE_TEXT_LIMIT - 10)}\n\n${'b'.repeat(5000)}` });
    await bridge.take(FIXTURES.phoneSender, { ...FIXTURES.phoneSender, key: { ...FIXTURES.phoneSender.key, id: '3EB0ORIG01' }, message: { conversation: 'Dentist at 09:30' } });
    await bridge.take(EDITS.unwrapped);
    const replies = [sent.body.id, long.body.ids[1], FIXTURES.phoneSender.key.id, '3EB0ORIG01', '3EB0NEVERSEEN'].map((stanzaId, n) => REPLIES.withStanzaIdOnly(`3EB0Q${n}`, stanzaId));
    await bridge.take(...replies);
    const texts = textsOf(await bridge.deliverAll()).filter((b) => b.id.startsWith('3EB0Q')).map((b) => b.quoted);
    assert.deepEqual(texts, ['Your dentist is on 14 May at 09:30.', `${'b'.repeat(MAX_QUOTED_CHARS - 1)}…`, 'hello from a number', 'Dentist at 10:30, not 09:30', undefined]);
  });

  test(`a quoted text is cut at ${MAX_QUOTED_CHARS} characters, never inside a surrogate pair`, async (t) => {
    const bridge = await bridgeToKelvo(t);
    const msg = { ...REPLIES.withQuotedMessage, message: { extendedTextMessage: { text: 'this', contextInfo: { stanzaId: 'X1', quotedMessage: { conversation: '😀'.repeat(MAX_QUOTED_CHARS + 1) } } } } };
    const exact = { ...msg, key: { ...msg.key, id: '3EB0EXACT' }, message: { extendedTextMessage: { text: 'that', contextInfo: { stanzaId: 'X2', quotedMessage: { conversation: '😀'.repeat(MAX_QUOTED_CHARS) } } } } };
    await bridge.take(msg, exact);
    const [cut, whole] = textsOf(await bridge.deliverAll()).map((b) => b.quoted);
    assert.deepEqual([points(cut), cut.isWellFormed(), cut.endsWith('😀…')], [MAX_QUOTED_CHARS, true, true]);
    assert.equal(whole, '😀'.repeat(MAX_QUOTED_CHARS));
  });

  test(`the texts of the last ${MAX_KEPT_TEXTS} messages are kept, no more`, async (t) => {
    const bridge = await bridgeToKelvo(t);
    const ids = [];
    for (let n = 0; n <= MAX_KEPT_TEXTS; n++) ids.push((await bridge.core.handleSend({ to: OWNER, text: `reply ${n}` })).body.id);
    // (A reply taken is kept too, and makes the oldest go.)
    await bridge.take(REPLIES.withStanzaIdOnly('3EB0KEPT', ids[1]), REPLIES.withStanzaIdOnly('3EB0OLDEST', ids[0]));
    assert.deepEqual(textsOf(await bridge.deliverAll()).map((b) => b.quoted), ['reply 1', undefined]);
  });

  test('a picture or a voice note that quotes a message is posted without what it quotes', async (t) => {
    const bridge = await bridgeToKelvo(t);
    await bridge.take(REPLIES.pictureQuoting, REPLIES.voiceNoteQuoting);
    const requests = await bridge.deliverAll();
    assert.deepEqual(requests.map((r) => r.path), ['/whatsapp/incoming/image', '/whatsapp/incoming/audio']);
    for (const request of requests) assert.deepEqual(Object.keys(request.headers).filter((name) => name.startsWith('x-')).sort(), request.path.endsWith('image') ? ['x-caption', 'x-message-id', 'x-sender'] : ['x-message-id', 'x-sender']);
    assert.equal(decodeURIComponent(requests[0].headers['x-caption']), 'this one');
  });
});

describe('edits', () => {
  const edits = [
    ['an edit (protocolMessage of type 14)', EDITS.unwrapped, 'Dentist at 10:30, not 09:30', '3EB0ORIG01'],
    ['an edit wrapped in editedMessage, its type named', EDITS.wrapped, 'Dinner for 4, not 3', '3EB0ORIG02'],
    ['an edit whose new content is wrapped in editedMessage', EDITS.contentWrapped, 'Meet at the north gate', '3EB0ORIG03'],
    ["an edited picture's caption", EDITS.captionEdited, 'the blue one', '3EB0ORIG04'],
  ];
  for (const [name, msg, text, target] of edits) {
    test(`${name}: the new text, "edits" the edited message's id, "id" the edit's own`, async (t) => {
      const bridge = await bridgeToKelvo(t);
      await bridge.take(msg);
      assert.deepEqual(textsOf(await bridge.deliverAll()), [{ sender: OWNER_DIGITS, message: text, id: msg.key.id, edits: target }]);
      assert.ok(bridge.logger.has('INFO', `Edit ${msg.key.id} of message ${target} from ${OWNER_DIGITS} taken for Kelvo`));
    });
  }

  test('revokes, reactions and an edit without a text stay out', async (t) => {
    const bridge = await bridgeToKelvo(t);
    await bridge.take(EDITS.revoke, FIXTURES.reaction, EDITS.withoutText);
    assert.deepEqual([bridge.spool.size, await bridge.deliverAll()], [0, []]);
    assert.ok(!bridge.logger.lines.some((line) => /\| (INFO|WARNING|ERROR) /.test(line) && /3EB0REV305|3EB0REA008|3EB0EDT306/.test(line)), bridge.logger.lines.join('\n'));
  });

  test('an edit delivered twice is forwarded once; a second edit of the same message is forwarded too', async (t) => {
    const bridge = await bridgeToKelvo(t);
    const again = editOf('3EB0EDT399', '3EB0ORIG01', { conversation: 'Dentist at 11:00' });
    bridge.sock.upsert([EDITS.unwrapped]);
    bridge.sock.upsert([EDITS.unwrapped], 'append');
    await bridge.take(EDITS.unwrapped, again);
    assert.deepEqual(textsOf(await bridge.deliverAll()).map((b) => [b.id, b.edits, b.message]), [
      ['3EB0EDT301', '3EB0ORIG01', 'Dentist at 10:30, not 09:30'],
      ['3EB0EDT399', '3EB0ORIG01', 'Dentist at 11:00'],
    ]);
  });
});
