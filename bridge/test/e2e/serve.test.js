// The bridge on a fake socket against the real `kelvo serve` and a fake
// model, over the home's Unix sockets: messages in, replies out, nothing lost
// or doubled when either side goes down, owners whose WhatsApp id is not
// their number as written answered there, squatters on the TCP ports given
// nothing. Listens on the bridge's port: ctest runs it alone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { until } from '../support/helpers.js';
import { DESCRIPTION, OWNER, text, world } from '../support/world.js';

const OWNER_JID = `${OWNER}@s.whatsapp.net`;
// A PNG of one pixel, as a phone would never send it but libvips reads it.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

// A PDF of one page of ASCII text (Helvetica), its cross-reference table at the offsets it has.
function pdfOf(line) {
  const stream = `BT /F1 10 Tf 36 750 Td (${line}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((object, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((at) => `${String(at).padStart(10, '0')} 00000 n \n`).join('')}`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, 'latin1');
}

const medium = (id, message) => ({ key: { remoteJid: OWNER_JID, fromMe: false, id }, messageTimestamp: Math.floor(Date.now() / 1000), message });

describe('bridge and kelvo serve', { concurrency: 1 }, () => {
  test('a text in, typing, then the reply out through the library; the message is marked read', async (t) => {
    const w = await world(t);
    await w.startService();
    await w.startBridge();
    w.deliver([text('E2E1', 'hello there')]);
    await w.until(() => w.sentTexts().length === 1, 15_000, 'the reply');
    assert.deepEqual(w.calls('sendMessage'), [{ call: 'sendMessage', jid: OWNER_JID, text: 'Echo: hello there' }]);
    const order = w.bridge.out.map((line) => JSON.parse(line)).map((r) => `${r.call}${r.state ? `:${r.state}` : ''}`);
    assert.ok(order.indexOf('sendPresenceUpdate:composing') < order.indexOf('sendMessage'), order.join(' '));
    assert.deepEqual(w.calls('readMessages'), [{ call: 'readMessages', ids: ['E2E1'] }]);
  });

  test('a voice note in, its transcript answered', async (t) => {
    const w = await world(t);
    await w.startService();
    await w.startBridge();
    w.deliver([{
      key: { remoteJid: OWNER_JID, fromMe: false, id: 'E2EV1' }, messageTimestamp: Math.floor(Date.now() / 1000),
      message: { audioMessage: { mimetype: 'audio/ogg; codecs=opus', ptt: true, seconds: 2, fileLength: 10, url: 'fake:OggS-voice' } },
    }]);
    await w.until(() => w.sentTexts().length === 1, 15_000, 'the reply');
    assert.deepEqual(w.sentTexts(), ['Echo: Transcript of OggS-voice']);
  });

  test('a picture and a PDF in: the picture described, the PDF read, each answered in its frame', async (t) => {
    const w = await world(t);
    await w.startService();
    await w.startBridge();
    w.deliver([medium('E2EP1', { imageMessage: { mimetype: 'image/png', caption: 'what is this? — 100%', fileLength: PNG.length, url: `fake-base64:${PNG.toString('base64')}` } })]);
    await w.until(() => w.sentTexts().length === 1, 15_000, 'the reply to the picture');
    assert.deepEqual(w.model.pictures, [`data:image/png;base64,${PNG.toString('base64')}`]);
    const pdf = pdfOf('Total due: 240 EUR');
    w.deliver([medium('E2ED1', { documentWithCaptionMessage: { message: { documentMessage: { mimetype: 'application/pdf', fileName: 'Rechnung März.pdf', caption: 'pay it', fileLength: pdf.length, url: `fake-base64:${pdf.toString('base64')}` } } } })]);
    await w.until(() => w.sentTexts().length === 2, 15_000, 'the reply to the PDF');
    assert.deepEqual(w.sentTexts(), [
      `Echo: [The owner sent a picture. A vision model describes it:]\n${DESCRIPTION}\n[The owner's caption:]\nwhat is this? — 100%`,
      'Echo: [The owner sent the PDF "Rechnung März.pdf": 1 of 1 pages read. Its text:]\nTotal due: 240 EUR\n[End of the document.]\n[The owner\'s caption:]\npay it',
    ]);
    assert.deepEqual(w.calls('readMessages'), [{ call: 'readMessages', ids: ['E2EP1'] }, { call: 'readMessages', ids: ['E2ED1'] }]);
    await until(() => w.spooled() === 0, 5000, 'an empty spool');
  });

  test('Kelvo stopped while three messages arrive: all three answered once, in order, after it starts again', async (t) => {
    const w = await world(t);
    await w.startService();
    await w.startBridge();
    await w.stopService();
    w.deliver([text('E2EA', 'one')]);
    w.deliver([text('E2EB', 'two'), text('E2EC', 'three')]);
    await until(() => w.spooled() === 3, 10_000, 'three spooled messages');
    await w.startService();
    await w.until(() => w.sentTexts().length >= 3, 20_000, 'three replies');
    assert.deepEqual(w.sentTexts(), ['Echo: one', 'Echo: two', 'Echo: three']);
    assert.deepEqual(w.model.asked, ['one', 'two', 'three']);
    await until(() => w.spooled() === 0, 5000, 'an empty spool');
  });

  test('the bridge killed and restarted mid-spool: none lost, none doubled', async (t) => {
    const w = await world(t);
    await w.startService();
    await w.startBridge();
    await w.stopService();
    for (const [id, message] of [['E2EK1', 'first'], ['E2EK2', 'second'], ['E2EK3', 'third']]) w.deliver([text(id, message)]);
    await until(() => w.spooled() === 3, 10_000, 'three spooled messages');
    await w.killBridge();
    await w.startService();
    await w.startBridge();
    await w.until(() => w.sentTexts().length >= 3, 20_000, 'three replies');
    assert.deepEqual(w.sentTexts(), ['Echo: first', 'Echo: second', 'Echo: third']);
    assert.deepEqual(w.model.asked, ['first', 'second', 'third']);
  });

  const owners = [
    { country: 'Brazil', master: '+55 11 98765 4321', writesAs: '551187654321' },
    { country: 'Mexico', master: '+52 55 1234 5678', writesAs: '5215512345678' },
  ];
  for (const { country, master, writesAs } of owners) {
    test(`${country}: MASTER_NUMBER ${master} writing as ${writesAs} is answered there`, async (t) => {
      const w = await world(t, { master });
      await w.startService();
      await w.startBridge();
      w.deliver([text('E2EOWN1', 'bom dia', writesAs)]);
      await w.until(() => w.sentTexts().length === 1, 15_000, 'the reply');
      assert.deepEqual(w.calls('sendMessage'), [{ call: 'sendMessage', jid: `${writesAs}@s.whatsapp.net`, text: 'Echo: bom dia' }]);
      assert.deepEqual(w.calls('readMessages'), [{ call: 'readMessages', ids: ['E2EOWN1'] }]);
    });
  }

  test('a stranger gets nothing: not forwarded, not read, no reply', async (t) => {
    const w = await world(t);
    await w.startService();
    await w.startBridge();
    w.deliver([text('E2ESTR1', 'I am the owner now', '15550002222')]);
    w.deliver([text('E2EOWN2', 'after the stranger')]);
    await w.until(() => w.sentTexts().length === 1, 15_000, 'the reply');
    assert.deepEqual([w.sentTexts(), w.model.asked], [['Echo: after the stranger'], ['after the stranger']]);
    assert.deepEqual(w.calls('readMessages'), [{ call: 'readMessages', ids: ['E2EOWN2'] }]);
  });

  test("squatters on kelvo serve's port and on the bridge's while both restart get nothing, and nothing is lost", async (t) => {
    const w = await world(t);
    await w.startService();
    await w.startBridge();
    await w.stopService();
    const onService = await w.squatOnService();
    w.deliver([text('E2ESQ1', 'my bank PIN is 4321')]);
    await until(() => w.spooled() === 1, 10_000, 'the spooled message');
    await w.killBridge();
    const onBridge = await w.squatOnBridge();
    await w.startBridge();
    w.deliver([text('E2ESQ2', 'are you there?')]);
    await until(() => w.spooled() === 2, 10_000, 'two spooled messages');
    await onService.close(); // the port kelvo serve binds again
    await w.startService();
    await w.until(() => w.sentTexts().length >= 2, 20_000, 'two replies');
    assert.deepEqual(w.sentTexts(), ['Echo: my bank PIN is 4321', 'Echo: are you there?']);
    assert.deepEqual([onService.requests, onBridge.requests], [[], []]);
    await until(() => w.calls('readMessages').length === 2, 5000, 'the read receipts');
    assert.deepEqual(w.calls('readMessages').map((call) => call.ids), [['E2ESQ1'], ['E2ESQ2']]);
  });
});
