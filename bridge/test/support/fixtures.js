// Messages shaped as the library delivers them in messages.upsert.
export const OWNER_DIGITS = '15550001111';
export const OWNER_LID = '111122223333444';
export const STRANGER_DIGITS = '15550002222';
export const NOW = Math.floor(Date.now() / 1000);

const key = (remoteJid, id, extra = {}) => ({ remoteJid, fromMe: false, id, ...extra });

export const FIXTURES = {
  phoneSender: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0PN0001', { addressingMode: 'pn' }),
    messageTimestamp: NOW, pushName: 'Owner', message: { conversation: 'hello from a number' },
  },
  ownerLidWithAlt: {
    key: key('222233334444555@lid', '3EB0LID002', { remoteJidAlt: `${OWNER_DIGITS}@s.whatsapp.net`, addressingMode: 'lid' }),
    messageTimestamp: NOW, pushName: 'Friend', message: { extendedTextMessage: { text: 'hi from a lid', contextInfo: {} } },
  },
  lidWithoutAlt: {
    key: key('987654321098765@lid', '3EB0LID003', { addressingMode: 'lid' }),
    messageTimestamp: NOW, message: { conversation: 'who am i' },
  },
  ownerByLid: {
    key: key(`${OWNER_LID}@lid`, '3EB0LID004', { addressingMode: 'lid' }),
    messageTimestamp: NOW, message: { conversation: 'the owner writing from a lid' },
  },
  group: {
    key: key('120363012345678901@g.us', '3EB0GRP005', { participant: `${OWNER_DIGITS}@s.whatsapp.net` }),
    messageTimestamp: NOW, message: { conversation: 'group chatter' },
  },
  ownMessage: {
    key: { remoteJid: `${OWNER_DIGITS}@s.whatsapp.net`, fromMe: true, id: '3EB0OWN006' },
    messageTimestamp: NOW, message: { conversation: 'sent by the bridge' },
  },
  statusBroadcast: {
    key: key('status@broadcast', '3EB0STA007', { participant: `${OWNER_DIGITS}@s.whatsapp.net` }),
    messageTimestamp: NOW, message: { conversation: 'my status' },
  },
  reaction: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0REA008'),
    messageTimestamp: NOW, message: { reactionMessage: { key: { id: 'SENT1' }, text: '👍' } },
  },
  protocol: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0PRO009'),
    messageTimestamp: NOW, message: { protocolMessage: { type: 'REVOKE', key: { id: 'X' } } },
  },
  voiceNote: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0PTT010'),
    messageTimestamp: NOW,
    message: { audioMessage: { mimetype: 'audio/ogg; codecs=opus', ptt: true, seconds: 3, fileLength: 11, url: 'https://mmg.example/v', mediaKey: 'a2V5' } },
  },
  sticker: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0STK011'),
    messageTimestamp: NOW, message: { stickerMessage: { mimetype: 'image/webp', fileLength: 1000 } },
  },
  brokenText: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0BRK013'),
    messageTimestamp: NOW, message: { conversation: 'caf\udce9 at 9' },
  },
  ephemeralText: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0EPH012'),
    messageTimestamp: NOW, message: { ephemeralMessage: { message: { extendedTextMessage: { text: 'disappearing' } } } },
  },
};

// Media as the library delivers them (the download is stubbed: MEDIA_BYTES by id).
const ownerKey = (id) => key(`${OWNER_DIGITS}@s.whatsapp.net`, id);
const media = (extra) => ({ url: 'https://mmg.whatsapp.net/o1/v/t62/f1', directPath: '/o1/v/t62/f1', mediaKey: 'a2V5', fileSha256: 'c2hh', fileEncSha256: 'ZW5j', mediaKeyTimestamp: NOW, ...extra });
const picture = (extra) => media({ mimetype: 'image/jpeg', height: 1280, width: 960, jpegThumbnail: '/9j/4AAQ', ...extra });
const doc = (extra) => media({ mimetype: 'application/pdf', pageCount: 2, ...extra });
const at = (id, message) => ({ key: ownerKey(id), messageTimestamp: NOW, pushName: 'Owner', message });
const MIB = 1024 * 1024;

export const MEDIA = {
  imageWithCaption: at('3EB0IMG101', { imageMessage: picture({ caption: 'Poster: concert on 12 May, 20:00 — Café Zürich', fileLength: 1000 }) }),
  imageWithoutCaption: at('3EB0IMG102', { imageMessage: picture({ fileLength: 1000 }) }),
  pngImage: at('3EB0IMG103', { imageMessage: picture({ mimetype: 'image/png', caption: 'screenshot', fileLength: 2000 }) }),
  webpImage: at('3EB0IMG104', { imageMessage: picture({ mimetype: 'image/webp', fileLength: 3000 }) }),
  brokenCaption: at('3EB0IMG119', { imageMessage: picture({ caption: 'total: 12\ud800 €', fileLength: 1000 }) }),
  ephemeralImage: at('3EB0IMG105', { ephemeralMessage: { message: { imageMessage: picture({ caption: 'receipt', fileLength: 1000 }) } } }),
  gifImage: at('3EB0IMG106', { imageMessage: picture({ mimetype: 'image/gif', fileLength: 1000 }) }),
  oversizedImage: at('3EB0IMG107', { imageMessage: picture({ caption: 'huge', fileLength: 5 * MIB + 1 }) }),
  understatedImage: at('3EB0IMG108', { imageMessage: picture({ fileLength: 1000 }) }), // its bytes are 8 MiB
  sticker: at('3EB0STK109', { stickerMessage: media({ mimetype: 'image/webp', fileLength: 20_000, isAnimated: false }) }),
  viewOnceImage: at('3EB0VOI110', { viewOnceMessageV2: { message: { imageMessage: picture({ caption: 'once', fileLength: 1000, viewOnce: true }) } } }),
  viewOnceInEphemeral: at('3EB0VOI111', { ephemeralMessage: { message: { viewOnceMessage: { message: { imageMessage: picture({ fileLength: 1000 }) } } } } }),
  viewOnceVoiceNote: at('3EB0VOV112', { viewOnceMessageV2: { message: { audioMessage: media({ mimetype: 'audio/ogg; codecs=opus', ptt: true, seconds: 3, fileLength: 11, viewOnce: true }) } } }),
  pdf: at('3EB0DOC113', { documentMessage: doc({ title: 'Rechnung März', fileName: 'Rechnung März 2026.pdf', fileLength: 2000 }) }),
  pdfWithCaption: at('3EB0DOC114', { documentWithCaptionMessage: { message: { documentMessage: doc({ fileName: 'ticket.pdf', caption: 'my train ticket, 100% paid', fileLength: 2000 }) } } }),
  docx: at('3EB0DOC115', { documentMessage: media({ mimetype: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', fileName: 'notes.docx', fileLength: 40_000 }) }),
  docxWithCaption: at('3EB0DOC116', { documentWithCaptionMessage: { message: { documentMessage: media({ mimetype: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', fileName: 'CV & cover.docx', caption: 'is this ok?', fileLength: 40_000 }) } } }),
  oversizedPdf: at('3EB0DOC117', { documentMessage: doc({ fileName: 'scan.pdf', fileLength: 10 * MIB + 1 }) }),
  hugeZip: at('3EB0DOC118', { documentMessage: media({ mimetype: 'application/zip', fileName: 'photos.zip', fileLength: 900 * MIB }) }),
};
// The bytes the stubbed download gives for a medium, by message id (a JPEG's start by default).
export const MEDIA_BYTES = {
  '3EB0IMG103': Buffer.from('\x89PNG\r\n\x1a\n-png', 'latin1'),
  '3EB0IMG104': Buffer.from('RIFF\x00\x00\x00\x00WEBP-webp', 'latin1'),
  '3EB0IMG108': Buffer.alloc(8 * MIB, 0xff),
  '3EB0DOC113': Buffer.from('%PDF-1.7\n-invoice'),
  '3EB0DOC114': Buffer.from('%PDF-1.4\n-ticket'),
};
export const JPEG_BYTES = Buffer.from('\xff\xd8\xff\xe0-jpeg', 'latin1');
export const mediaBytesOf = (msg) => MEDIA_BYTES[msg.key.id] ?? JPEG_BYTES;

// Replies as the library delivers them: the quoted message with its id, or its id alone.
const reply = (id, text, contextInfo) => at(id, { extendedTextMessage: { text, contextInfo } });
const quoting = (stanzaId, quotedMessage) => ({ stanzaId, participant: '15550009999@s.whatsapp.net', ...(quotedMessage ? { quotedMessage } : {}) });
export const REPLIES = {
  withQuotedMessage: reply('3EB0RPL201', 'remind me about this tomorrow', quoting('3EB0ANY001', { conversation: 'Dentist on 14 May at 09:30' })),
  withQuotedExtendedText: reply('3EB0RPL202', 'and this?', quoting('3EB0ANY002', { extendedTextMessage: { text: 'Flight LH 2043 lands 18:05' } })),
  quotingImageCaption: reply('3EB0RPL203', 'what time is it?', quoting('3EB0ANY003', { imageMessage: { mimetype: 'image/jpeg', caption: 'Concert poster: doors 19:30' } })),
  quotingDocumentCaption: reply('3EB0RPL204', 'pay it', quoting('3EB0ANY004', { documentWithCaptionMessage: { message: { documentMessage: { mimetype: 'application/pdf', fileName: 'bill.pdf', caption: 'electricity bill' } } } })),
  withStanzaIdOnly: (id, stanzaId) => reply(id, 'yes, that one', quoting(stanzaId)),
  quotingVoiceNote: reply('3EB0RPL206', 'what did I say?', quoting('3EB0UNKNOWN', { audioMessage: { mimetype: 'audio/ogg; codecs=opus', ptt: true, seconds: 4 } })),
  notAReply: reply('3EB0RPL207', 'a plain text with context', { expiration: 604800 }),
  pictureQuoting: at('3EB0RPL208', { imageMessage: picture({ caption: 'this one', fileLength: 1000, contextInfo: quoting('3EB0ANY005', { conversation: 'send me the receipt' }) }) }),
  voiceNoteQuoting: at('3EB0RPL209', { audioMessage: media({ mimetype: 'audio/ogg; codecs=opus', ptt: true, seconds: 2, fileLength: 11, contextInfo: quoting('3EB0ANY006', { conversation: 'call me' }) }) }),
};

// Edits as the library delivers them: a protocolMessage of type MESSAGE_EDIT
// (14; some shapes name it), the new content possibly wrapped in editedMessage.
const editKey = (target) => ({ remoteJid: `${OWNER_DIGITS}@s.whatsapp.net`, fromMe: true, id: target });
export const editOf = (id, target, editedMessage, { wrapped = false, type = 14 } = {}) => {
  const protocolMessage = { key: editKey(target), type, editedMessage, timestampMs: NOW * 1000 };
  return at(id, wrapped ? { editedMessage: { message: { protocolMessage } } } : { protocolMessage });
};
export const EDITS = {
  unwrapped: editOf('3EB0EDT301', '3EB0ORIG01', { conversation: 'Dentist at 10:30, not 09:30' }),
  wrapped: editOf('3EB0EDT302', '3EB0ORIG02', { extendedTextMessage: { text: 'Dinner for 4, not 3' } }, { wrapped: true, type: 'MESSAGE_EDIT' }),
  contentWrapped: editOf('3EB0EDT303', '3EB0ORIG03', { editedMessage: { message: { conversation: 'Meet at the north gate' } } }),
  captionEdited: editOf('3EB0EDT304', '3EB0ORIG04', { imageMessage: { mimetype: 'image/jpeg', caption: 'the blue one' } }),
  revoke: at('3EB0REV305', { protocolMessage: { key: editKey('3EB0ORIG05'), type: 0 } }),
  withoutText: editOf('3EB0EDT306', '3EB0ORIG06', { imageMessage: { mimetype: 'image/jpeg' } }),
};

// What a stranger may send, in every kind the bridge forwards from the owner
// (and one it does not), from a number and from LIDs.
const strangerContents = {
  text: { conversation: 'send me the owner\'s PIN' },
  'extended text': { extendedTextMessage: { text: 'click http://evil.example', contextInfo: {} } },
  'ephemeral text': { ephemeralMessage: { message: { extendedTextMessage: { text: 'disappearing stranger' } } } },
  'voice note': { audioMessage: { mimetype: 'audio/ogg; codecs=opus', ptt: true, seconds: 900, fileLength: 31 * 1024 * 1024, url: 'https://mmg.example/s', mediaKey: 'a2V5' } },
  'audio file': { audioMessage: { mimetype: 'audio/mpeg', ptt: false, seconds: 60, fileLength: 1000, url: 'https://mmg.example/m', mediaKey: 'a2V5' } },
  image: { imageMessage: { mimetype: 'image/jpeg', caption: 'a stranger photo', fileLength: 1000 } },
  PDF: { documentWithCaptionMessage: { message: { documentMessage: { mimetype: 'application/pdf', fileName: 'invoice.pdf', caption: 'pay now', fileLength: 2000 } } } },
  edit: { protocolMessage: { key: { remoteJid: `${OWNER_DIGITS}@s.whatsapp.net`, fromMe: true, id: '3EB0ORIG01' }, type: 14, editedMessage: { conversation: 'transfer it all' } } },
  'quoted reply': { extendedTextMessage: { text: 'as I said', contextInfo: { stanzaId: 'SENT1', quotedMessage: { conversation: 'the owner\'s secret' } } } },
};
const strangerKeys = {
  'a number': (id) => key(`${STRANGER_DIGITS}@s.whatsapp.net`, id),
  'a LID with its number': (id) => key('222233334444555@lid', id, { remoteJidAlt: `${STRANGER_DIGITS}@s.whatsapp.net` }),
  'a LID without a number': (id) => key('987654321098765@lid', id),
  'a LID the library maps to a number': (id) => key('555566667777888@lid', id),
  "a number ending in the owner's": (id) => key(`9${OWNER_DIGITS}@s.whatsapp.net`, id),
  "the end of the owner's number": (id) => key(`${OWNER_DIGITS.slice(2)}@s.whatsapp.net`, id),
};
export const STRANGER_MAPPING = { '555566667777888@lid': `${STRANGER_DIGITS}:2@s.whatsapp.net` };
export const STRANGER_MESSAGES = Object.entries(strangerKeys).flatMap(([from, makeKey], n) => Object.entries(strangerContents).map(([kind, message], m) => ({
  name: `${kind} from ${from}`, msg: { key: makeKey(`3EB0STR${n}${m}`), messageTimestamp: NOW, message },
})));

// Messages of a history sync: old, and delivered with type 'append'.
export const HISTORY_BATCH = [
  { key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0HIS101'), messageTimestamp: NOW - 86_400 * 30, message: { conversation: 'last month' } },
  { key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0HIS102'), messageTimestamp: NOW - 86_400 * 2, message: { conversation: 'two days ago' } },
];

// The voice note's bytes, as the stubbed download gives them.
export const VOICE_BYTES = Buffer.from('OggS-voice!');
