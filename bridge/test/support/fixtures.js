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
  image: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0IMG011'),
    messageTimestamp: NOW, message: { imageMessage: { mimetype: 'image/jpeg', caption: 'a photo', fileLength: 1000 } },
  },
  ephemeralText: {
    key: key(`${OWNER_DIGITS}@s.whatsapp.net`, '3EB0EPH012'),
    messageTimestamp: NOW, message: { ephemeralMessage: { message: { extendedTextMessage: { text: 'disappearing' } } } },
  },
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
