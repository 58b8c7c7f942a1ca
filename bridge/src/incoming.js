// Which WhatsApp messages reach Kelvo, and as whom.
// Forwarded: new messages of a one-to-one chat, text (plain or extended) and
// audio (voice notes and audio files). Not forwarded: history, the bridge's
// own messages, groups, broadcasts and status, newsletters, reactions and
// protocol messages (quietly), and other kinds such as images (logged at INFO).
// Whether the sender is the owner is owner.js's question, asked before
// anything of a message is logged, downloaded or stored.
import { getContentType, isLidUser, isPnUser, jidDecode, normalizeMessageContent } from '@whiskeysockets/baileys';

// Message kinds that carry no content of their own.
const SILENT_KINDS = new Set([
  'protocolMessage', 'reactionMessage', 'senderKeyDistributionMessage', 'messageContextInfo',
  'pollUpdateMessage', 'encReactionMessage', 'keepInChatMessage', 'pinInChatMessage', 'editedMessage',
]);

const KIND_NAMES = {
  imageMessage: 'an image', videoMessage: 'a video', documentMessage: 'a document', stickerMessage: 'a sticker',
  contactMessage: 'a contact', contactsArrayMessage: 'contacts', locationMessage: 'a location',
  liveLocationMessage: 'a live location', pollCreationMessage: 'a poll', ptvMessage: 'a video note',
};

// What to do with one message of a messages.upsert event.
//   { forward: 'text', message } | { forward: 'audio', audio } | { skip: reason, level }
// `isNew` says whether the event brings new messages (see core.js).
export function classify(msg, isNew) {
  const key = msg?.key ?? {};
  const chat = key.remoteJid ?? '';
  if (!isNew) return { skip: 'history', level: 'DEBUG' };
  if (key.fromMe) return { skip: 'own message', level: 'DEBUG' };
  if (!isPnUser(chat) && !isLidUser(chat)) return { skip: `not a one-to-one chat (${jidDecode(chat)?.server ?? 'unknown'})`, level: 'DEBUG' };
  const content = normalizeMessageContent(msg.message);
  const kind = getContentType(content ?? undefined);
  if (!kind || SILENT_KINDS.has(kind)) return { skip: kind ?? 'no content', level: 'DEBUG' };
  if (kind === 'conversation' || kind === 'extendedTextMessage') {
    const text = kind === 'conversation' ? content.conversation : content.extendedTextMessage?.text;
    if (typeof text !== 'string' || text === '') return { skip: 'empty text', level: 'DEBUG' };
    return { forward: 'text', message: text };
  }
  if (kind === 'audioMessage') return { forward: 'audio', audio: content.audioMessage };
  return { skip: KIND_NAMES[kind] ?? kind.replace(/Message$/, ''), level: 'INFO' };
}

export const userOf = (jid) => jidDecode(jid)?.user ?? '';
