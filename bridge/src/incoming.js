// Which WhatsApp messages reach Kelvo, and as what.
// Forwarded: new messages of a one-to-one chat: text (plain or extended, with
// what it quotes), voice notes and audio files, pictures (JPEG, PNG or WebP,
// with their caption; a picture of another type without its bytes, left out
// as 'unsupported-type', so that Kelvo tells the owner), documents (with
// their file name and caption), and the edit of a text (as its new text,
// naming the message it edits). Not
// forwarded: history, the bridge's own messages, groups, broadcasts and
// status, newsletters, reactions, revokes and other protocol messages
// (quietly), and other kinds such as stickers, videos and view-once media
// (logged at INFO). Whether the sender is the owner is owner.js's question,
// asked before anything of a message is logged, downloaded or stored.
import { getContentType, isLidUser, isPnUser, jidDecode, normalizeMessageContent } from '@whiskeysockets/baileys';

import { MAX_CAPTION_CHARS, MAX_FILE_NAME_CHARS, boundedText, textOf, wellFormed } from './message-text.js';

export const IMAGE_TYPES = new Set(['image/jpeg', 'image/png', 'image/webp']);
export const PDF_TYPE = 'application/pdf';
// Why a picture or a document goes to Kelvo without its bytes (its X-Left-Out).
export const LEFT_OUT = { tooLarge: 'too-large', unsupportedType: 'unsupported-type' };
// protocolMessage.type of an edit (the library's enum; JSON may name it).
const MESSAGE_EDIT = 14;

// Message kinds that carry no content of their own.
const SILENT_KINDS = new Set([
  'reactionMessage', 'senderKeyDistributionMessage', 'messageContextInfo',
  'pollUpdateMessage', 'encReactionMessage', 'keepInChatMessage', 'pinInChatMessage', 'editedMessage',
]);

const KIND_NAMES = {
  videoMessage: 'a video', stickerMessage: 'a sticker', contactMessage: 'a contact', contactsArrayMessage: 'contacts',
  locationMessage: 'a location', liveLocationMessage: 'a live location', pollCreationMessage: 'a poll', ptvMessage: 'a video note',
};

// Media a sender can mark to be seen once: such a message stays out.
const VIEW_ONCE_NAMES = { imageMessage: 'image', videoMessage: 'video', audioMessage: 'voice note' };
const VIEW_ONCE_WRAPPERS = ['viewOnceMessage', 'viewOnceMessageV2', 'viewOnceMessageV2Extension'];

function isViewOnce(message, media) {
  if (media?.viewOnce === true) return true;
  for (let m = message, depth = 0; m && depth < 5; m = m.ephemeralMessage?.message, depth += 1) {
    if (VIEW_ONCE_WRAPPERS.some((name) => m[name])) return true;
  }
  return false;
}

// A media type as WhatsApp gives it, without parameters, for a header and a log line.
const typeOf = (mimetype, fallback) => (String(mimetype || fallback).split(';')[0].trim().toLowerCase().replace(/[^\x21-\x7e]/g, '') || fallback).slice(0, 127);

function editOf(protocol) {
  if (protocol?.type !== MESSAGE_EDIT && protocol?.type !== 'MESSAGE_EDIT') return { skip: 'protocolMessage', level: 'DEBUG' };
  const target = protocol.key?.id;
  const message = textOf(protocol.editedMessage);
  if (typeof target !== 'string' || !/^[\x21-\x7e]{1,128}$/.test(target)) return { skip: 'an edit without its target', level: 'DEBUG' };
  if (message === undefined) return { skip: 'an edit without a text', level: 'DEBUG' };
  return { forward: 'edit', target, message };
}

// What to do with one message of a messages.upsert event.
//   { forward: 'text', message, context } | { forward: 'edit', target, message }
//   | { forward: 'audio', media, mimetype } | { forward: 'image', media, mimetype, caption, leftOut? }
//   | { forward: 'document', media, mimetype, fileName, caption } | { skip: reason, level }
// `context` is the contextInfo of a reply; `isNew` says whether the event
// brings new messages (see core.js).
export function classify(msg, isNew) {
  const key = msg?.key ?? {};
  const chat = key.remoteJid ?? '';
  if (!isNew) return { skip: 'history', level: 'DEBUG' };
  if (key.fromMe) return { skip: 'own message', level: 'DEBUG' };
  if (!isPnUser(chat) && !isLidUser(chat)) return { skip: `not a one-to-one chat (${jidDecode(chat)?.server ?? 'unknown'})`, level: 'DEBUG' };
  const content = normalizeMessageContent(msg.message);
  const kind = getContentType(content ?? undefined);
  if (!kind || SILENT_KINDS.has(kind)) return { skip: kind ?? 'no content', level: 'DEBUG' };
  if (kind === 'protocolMessage') return editOf(content.protocolMessage);
  if (kind === 'conversation' || kind === 'extendedTextMessage') {
    const text = wellFormed(kind === 'conversation' ? content.conversation : content.extendedTextMessage?.text);
    if (text === undefined) return { skip: 'empty text', level: 'DEBUG' };
    return { forward: 'text', message: text, context: content.extendedTextMessage?.contextInfo ?? undefined };
  }
  const media = content[kind];
  if (VIEW_ONCE_NAMES[kind] && isViewOnce(msg.message, media)) return { skip: `a view-once ${VIEW_ONCE_NAMES[kind]}`, level: 'INFO' };
  if (kind === 'audioMessage') return { forward: 'audio', media, mimetype: typeOf(media?.mimetype, 'audio/ogg') };
  if (kind === 'imageMessage') {
    const mimetype = typeOf(media?.mimetype, 'image/jpeg');
    const picture = { forward: 'image', media, mimetype, caption: boundedText(media?.caption, MAX_CAPTION_CHARS) };
    return IMAGE_TYPES.has(mimetype) ? picture : { ...picture, leftOut: LEFT_OUT.unsupportedType };
  }
  if (kind === 'documentMessage') {
    return {
      forward: 'document', media, mimetype: typeOf(media?.mimetype, 'application/octet-stream'),
      fileName: boundedText(media?.fileName, MAX_FILE_NAME_CHARS), caption: boundedText(media?.caption, MAX_CAPTION_CHARS),
    };
  }
  return { skip: KIND_NAMES[kind] ?? kind.replace(/Message$/, ''), level: 'INFO' };
}

export const userOf = (jid) => jidDecode(jid)?.user ?? '';
