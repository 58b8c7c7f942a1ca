// Pictures and documents from the owner, shaped as the library delivers
// them, through the core and the spool to a fake Kelvo on its Unix socket:
// what was spooled (the entry and its bytes beside it), what was posted
// (path, headers, body), what stays out (never spooled, one log line), and
// what is left out for its size or type (not downloaded when its type or
// stated size already says so, else read no further than its bound) and
// posted without bytes, so that Kelvo tells the owner why.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { MAX_DOCUMENT_BYTES, MAX_IMAGE_BYTES } from '../src/media.js';
import { Spool } from '../src/spool.js';
import { JPEG_BYTES, MEDIA, MEDIA_BYTES, OWNER_DIGITS } from './support/fixtures.js';
import { bridgeToKelvo } from './support/bridge-to-kelvo.js';

const IMAGE = '/whatsapp/incoming/image';
const DOCUMENT = '/whatsapp/incoming/document';
const DOCX = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const HEADERS = ['content-type', 'content-length', 'x-sender', 'x-message-id', 'x-caption', 'x-file-name', 'x-left-out', 'x-size'];

// The headers a medium's post should carry, X-Caption and X-File-Name percent-encoded.
function expectedHeaders(id, { type, bytes, caption, fileName }) {
  const headers = { 'content-type': type, 'content-length': String(bytes.length), 'x-sender': OWNER_DIGITS, 'x-message-id': id };
  if (caption) headers['x-caption'] = encodeURIComponent(caption);
  if (fileName) headers['x-file-name'] = encodeURIComponent(fileName);
  return headers;
}
const picked = (headers) => Object.fromEntries(HEADERS.filter((name) => headers[name] !== undefined).map((name) => [name, headers[name]]));

describe('pictures and documents the owner sends', () => {
  const EMPTY = Buffer.alloc(0);
  const forwarded = [
    { name: 'a JPEG with its caption', fixture: 'imageWithCaption', route: IMAGE, type: 'image/jpeg', bytes: JPEG_BYTES, caption: 'Poster: concert on 12 May, 20:00 — Café Zürich' },
    { name: 'a JPEG without a caption', fixture: 'imageWithoutCaption', route: IMAGE, type: 'image/jpeg', bytes: JPEG_BYTES },
    { name: 'a PNG', fixture: 'pngImage', route: IMAGE, type: 'image/png', bytes: MEDIA_BYTES['3EB0IMG103'], caption: 'screenshot' },
    { name: 'a WebP', fixture: 'webpImage', route: IMAGE, type: 'image/webp', bytes: MEDIA_BYTES['3EB0IMG104'] },
    { name: 'a caption with a lone surrogate, made well-formed', fixture: 'brokenCaption', route: IMAGE, type: 'image/jpeg', bytes: JPEG_BYTES, caption: 'total: 12\ufffd €' },
    { name: 'a picture in a disappearing chat', fixture: 'ephemeralImage', route: IMAGE, type: 'image/jpeg', bytes: JPEG_BYTES, caption: 'receipt' },
    { name: 'a PDF', fixture: 'pdf', route: DOCUMENT, type: 'application/pdf', bytes: MEDIA_BYTES['3EB0DOC113'], fileName: 'Rechnung März 2026.pdf' },
    { name: 'a PDF with a caption (documentWithCaptionMessage)', fixture: 'pdfWithCaption', route: DOCUMENT, type: 'application/pdf', bytes: MEDIA_BYTES['3EB0DOC114'], fileName: 'ticket.pdf', caption: 'my train ticket, 100% paid' },
    { name: 'a .docx: its type and name, no bytes', fixture: 'docx', route: DOCUMENT, type: DOCX, bytes: EMPTY, fileName: 'notes.docx', notDownloaded: true },
    { name: 'a .docx with a caption', fixture: 'docxWithCaption', route: DOCUMENT, type: DOCX, bytes: EMPTY, fileName: 'CV & cover.docx', caption: 'is this ok?', notDownloaded: true },
    { name: 'a zip of 900 MiB: posted by its type, never downloaded', fixture: 'hugeZip', route: DOCUMENT, type: 'application/zip', bytes: EMPTY, fileName: 'photos.zip', notDownloaded: true },
  ];
  for (const { name, fixture, route, type, bytes, caption, fileName, notDownloaded } of forwarded) {
    test(`${name}: spooled with its bytes beside the entry, then posted to ${route}`, async (t) => {
      const bridge = await bridgeToKelvo(t);
      const msg = MEDIA[fixture];
      const id = msg.key.id;
      await bridge.take(msg);
      const entry = bridge.spool.first();
      const kind = route === IMAGE ? 'image' : 'document';
      assert.deepEqual({ kind: entry.kind, mimetype: entry.mimetype, caption: entry.caption, file_name: entry.file_name, sender: entry.sender },
        { kind, mimetype: type, caption, file_name: fileName, sender: OWNER_DIGITS });
      const mediaFile = `0000000000000001.${kind}`;
      assert.deepEqual(fs.readdirSync(bridge.spoolDir).sort(), notDownloaded ? ['0000000000000001.json'] : [mediaFile, '0000000000000001.json']);
      if (!notDownloaded) assert.deepEqual(fs.readFileSync(path.join(bridge.spoolDir, mediaFile)), bytes);
      assert.deepEqual(bridge.downloads, notDownloaded ? [] : [id]);

      const [request, ...more] = await bridge.deliverAll();
      assert.deepEqual(more, []);
      assert.equal(request.path, route);
      assert.deepEqual(picked(request.headers), expectedHeaders(id, { type, bytes, caption, fileName }));
      assert.deepEqual(request.body, bytes);
      if (caption) assert.equal(decodeURIComponent(request.headers['x-caption']), caption);
      assert.deepEqual(fs.readdirSync(bridge.spoolDir), []);
      // Neither the caption nor the file name is logged.
      for (const text of [caption, fileName].filter(Boolean)) assert.ok(!bridge.logger.lines.some((line) => line.includes(text)), text);
    });
  }

  const leftOut = [
    { name: 'a sticker', fixture: 'sticker', log: ['INFO', 'Not forwarded to Kelvo: a sticker (message 3EB0STK109)'] },
    { name: 'a view-once picture', fixture: 'viewOnceImage', log: ['INFO', 'Not forwarded to Kelvo: a view-once image (message 3EB0VOI110)'] },
    { name: 'a view-once picture in a disappearing chat', fixture: 'viewOnceInEphemeral', log: ['INFO', 'Not forwarded to Kelvo: a view-once image (message 3EB0VOI111)'] },
    { name: 'a view-once voice note', fixture: 'viewOnceVoiceNote', log: ['INFO', 'Not forwarded to Kelvo: a view-once voice note (message 3EB0VOV112)'] },
    { name: 'a picture that cannot be downloaded', fixture: 'imageWithCaption', downloaded: true, failing: true,
      log: ['ERROR', `Picture 3EB0IMG101 from ${OWNER_DIGITS} could not be downloaded: media gone`] },
  ];
  for (const { name, fixture, log, downloaded, failing } of leftOut) {
    test(`${name}: ${downloaded ? 'downloaded but' : 'not downloaded,'} not spooled or posted; one ${log[0]} line`, async (t) => {
      const msg = MEDIA[fixture];
      const bridge = await bridgeToKelvo(t, { failing: new Set(failing ? [msg.key.id] : []) });
      await bridge.take(msg);
      assert.deepEqual([bridge.spool.size, fs.readdirSync(bridge.spoolDir), bridge.downloads], [0, [], downloaded ? [msg.key.id] : []]);
      assert.ok(bridge.logger.has(...log), bridge.logger.lines.join('\n'));
      assert.equal(bridge.logger.lines.filter((line) => line.includes(msg.key.id)).length, 1, bridge.logger.lines.join('\n'));
      assert.deepEqual(await bridge.deliverAll(), []);
    });
  }
});

describe('pictures and PDFs the bridge leaves out for their size or type', () => {
  const told = ', so that Kelvo tells the owner why';
  const cases = [
    { name: 'a picture over 5 MiB by its stated size', fixture: 'oversizedImage', route: IMAGE, type: 'image/jpeg', caption: 'huge',
      leftOut: 'too-large', size: MAX_IMAGE_BYTES + 1,
      log: ['WARNING', `Picture 3EB0IMG107 from ${OWNER_DIGITS} is left out: ${MAX_IMAGE_BYTES + 1} bytes is over the ${MAX_IMAGE_BYTES} byte limit; Kelvo is told, to tell the owner`] },
    { name: 'a picture whose bytes are over 5 MiB (8 MiB, stated as 1000 bytes)', fixture: 'understatedImage', route: IMAGE, type: 'image/jpeg',
      leftOut: 'too-large', downloaded: true,
      log: ['WARNING', `Picture 3EB0IMG108 from ${OWNER_DIGITS} is left out: more than the ${MAX_IMAGE_BYTES} byte limit; Kelvo is told, to tell the owner`] },
    { name: 'a GIF', fixture: 'gifImage', route: IMAGE, type: 'image/gif', leftOut: 'unsupported-type',
      log: ['INFO', `Picture 3EB0IMG106 from ${OWNER_DIGITS} taken for Kelvo without its bytes (left out: unsupported-type)${told}`] },
    { name: 'a PDF over 10 MiB', fixture: 'oversizedPdf', route: DOCUMENT, type: 'application/pdf', fileName: 'scan.pdf',
      leftOut: 'too-large', size: MAX_DOCUMENT_BYTES + 1,
      log: ['WARNING', `PDF 3EB0DOC117 from ${OWNER_DIGITS} is left out: ${MAX_DOCUMENT_BYTES + 1} bytes is over the ${MAX_DOCUMENT_BYTES} byte limit; Kelvo is told, to tell the owner`] },
  ];
  for (const { name, fixture, route, type, caption, fileName, leftOut, size, downloaded, log } of cases) {
    test(`${name}: ${downloaded ? 'read no further than its bound' : 'not downloaded'}, spooled without bytes, posted with X-Left-Out`, async (t) => {
      const bridge = await bridgeToKelvo(t);
      const msg = MEDIA[fixture];
      const id = msg.key.id;
      await bridge.take(msg);
      assert.deepEqual(bridge.downloads, downloaded ? [id] : []);
      if (downloaded) assert.ok(bridge.pulled[id] <= MAX_IMAGE_BYTES + 2 * 64 * 1024, `${bridge.pulled[id]} bytes pulled`);
      const entry = bridge.spool.first();
      assert.deepEqual({ kind: entry.kind, left_out: entry.left_out, size: entry.size, mimetype: entry.mimetype },
        { kind: route === IMAGE ? 'image' : 'document', left_out: leftOut, size, mimetype: type });
      assert.deepEqual(fs.readdirSync(bridge.spoolDir), ['0000000000000001.json'], 'no bytes beside the entry');
      assert.ok(bridge.logger.has(...log), bridge.logger.lines.join('\n'));
      assert.equal(bridge.logger.lines.filter((line) => line.includes(id)).length, downloaded || size ? 2 : 1, bridge.logger.lines.join('\n'));

      const [request, ...more] = await bridge.deliverAll();
      assert.deepEqual(more, []);
      assert.equal(request.path, route);
      const headers = { ...expectedHeaders(id, { type, bytes: Buffer.alloc(0), caption, fileName }), 'x-left-out': leftOut };
      if (size !== undefined) headers['x-size'] = String(size);
      assert.deepEqual(picked(request.headers), headers);
      assert.equal(request.body.length, 0);
      assert.deepEqual(fs.readdirSync(bridge.spoolDir), []);
    });
  }

  test('a left-out entry from a spool of before is posted the same by the next bridge', async (t) => {
    const first = await bridgeToKelvo(t);
    await first.take(MEDIA.oversizedImage, MEDIA.gifImage);
    const second = await bridgeToKelvo(t, { spoolDir: first.spoolDir });
    const requests = await second.deliverAll();
    assert.deepEqual(requests.map((request) => [request.headers['x-message-id'], request.headers['x-left-out'], request.headers['x-size'], request.body.length]), [
      ['3EB0IMG107', 'too-large', String(MAX_IMAGE_BYTES + 1), 0],
      ['3EB0IMG106', 'unsupported-type', undefined, 0],
    ]);
  });
});

describe('media in the spool', () => {
  const MIB = 1024 * 1024;
  const pictureNumbered = (n) => ({ ...MEDIA.imageWithCaption, key: { ...MEDIA.imageWithCaption.key, id: `3EB0BIG${n}` } });

  test("the spool's byte bound counts the media: a picture that would pass it is lost with an ERROR, and what was taken is posted", async (t) => {
    const bytes = Buffer.alloc(2 * MIB, 0xd8);
    const bridge = await bridgeToKelvo(t, { bytesOf: () => bytes, spoolOptions: { maxBytes: 3 * MIB } });
    await bridge.take(pictureNumbered(1), pictureNumbered(2));
    assert.deepEqual(bridge.spool.entries.map((entry) => entry.id), ['3EB0BIG1']);
    assert.ok(bridge.spool.bytes > 2 * MIB && bridge.spool.bytes < 2 * MIB + 4096, String(bridge.spool.bytes));
    assert.ok(bridge.logger.has('ERROR', `Message 3EB0BIG2 from ${OWNER_DIGITS} is lost: the spool is full (1 messages, ${bridge.spool.bytes} bytes)`));
    // Counted the same once read back from disk.
    assert.equal(new Spool(bridge.spoolDir).bytes, bridge.spool.bytes);
    const requests = await bridge.deliverAll();
    assert.deepEqual(requests.map((request) => [request.headers['x-message-id'], request.body.length]), [['3EB0BIG1', 2 * MIB]]);
    await bridge.take(pictureNumbered(3));
    assert.equal((await bridge.deliverAll()).length, 2);
  });

  test('a picture and a PDF spooled while Kelvo is down are posted with their bytes and headers by the next bridge', async (t) => {
    const first = await bridgeToKelvo(t);
    await first.take(MEDIA.imageWithCaption, MEDIA.docx, MEDIA.pdfWithCaption);
    const second = await bridgeToKelvo(t, { spoolDir: first.spoolDir });
    assert.deepEqual([second.spool.size, second.spool.bytes], [3, first.spool.bytes]);
    const requests = await second.deliverAll();
    assert.deepEqual(requests.map((request) => [request.path, request.headers['x-message-id'], request.headers['content-type'], request.body.length]), [
      [IMAGE, '3EB0IMG101', 'image/jpeg', JPEG_BYTES.length],
      [DOCUMENT, '3EB0DOC115', DOCX, 0],
      [DOCUMENT, '3EB0DOC114', 'application/pdf', MEDIA_BYTES['3EB0DOC114'].length],
    ]);
    assert.equal(decodeURIComponent(requests[2].headers['x-caption']), 'my train ticket, 100% paid');
    assert.deepEqual(fs.readdirSync(first.spoolDir), []);
  });
});
