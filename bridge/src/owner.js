// Who the owner is on WhatsApp. The bridge carries only the owner's messages
// and writes only to the owner, so this is its one check of a sender and of
// a recipient.
// - ownerIds(m): the phone-number ids WhatsApp may give the number whose
//   digits are m (MASTER_NUMBER's): m itself, and the other form of a
//   Brazilian mobile (with or without the 9 after the area code), a Mexican
//   one (521 + ten digits for 52 + ten digits) or an Argentinian one
//   (549 + ten digits for 54 + ten digits). A number written with the
//   international prefix 00 instead of "+" (0044...) is taken without it.
// - The owner's LID (a linked id that carries no number), once WhatsApp tied
//   it to one of those ids.
// - The chat id WhatsApp last gave for the owner's messages: replies go there,
//   so an owner known to WhatsApp without the ninth digit gets them. The LID
//   and that chat id are kept in $KELVO_HOME/bridge/owner.json (written
//   atomically, for this MASTER_NUMBER only) so a reply after a restart goes
//   where the last one went.
import { isLidUser, isPnUser } from '@whiskeysockets/baileys';

import { readJson, writeAtomic } from './files.js';
import { userOf } from './incoming.js';

// A chat Kelvo may name in /send and /presence: one person, by number or by LID.
export const CHAT = /^(\d{1,32})@(s\.whatsapp\.net|lid)$/;

const VARIANTS = [
  [/^55(\d{2})9(\d{8})$/, (area, rest) => `55${area}${rest}`],
  [/^55(\d{2})(\d{8})$/, (area, rest) => `55${area}9${rest}`],
  [/^521(\d{10})$/, (rest) => `52${rest}`],
  [/^52(\d{10})$/, (rest) => `521${rest}`],
  [/^549(\d{10})$/, (rest) => `54${rest}`],
  [/^54(\d{10})$/, (rest) => `549${rest}`],
];

export function ownerIds(masterDigits) {
  const ids = new Set();
  if (!masterDigits) return ids;
  ids.add(masterDigits);
  const international = masterDigits.length > 2 && masterDigits.startsWith('00') ? masterDigits.slice(2) : masterDigits;
  ids.add(international);
  for (const [pattern, other] of VARIANTS) {
    const match = pattern.exec(international);
    if (match) {
      ids.add(other(...match.slice(1)));
      break;
    }
  }
  return ids;
}

export class Owner {
  // file: where the LID and the last chat id are kept (none in some tests).
  constructor({ masterDigits = '', file, logger }) {
    this.digits = masterDigits;
    this.ids = ownerIds(masterDigits);
    this.file = file;
    this.logger = logger;
    this.lid = undefined;
    this.chat = undefined;
    this.load();
  }

  load() {
    if (!this.file || !this.digits) return;
    let record;
    try {
      record = readJson(this.file);
    } catch (error) {
      this.logger?.warning(`${this.file} cannot be read (${error.code ?? error.message}); the owner's chat id is learnt again from their next message`);
      return;
    }
    if (record?.master !== this.digits) return;
    if (typeof record.lid === 'string' && /^\d{1,32}$/.test(record.lid)) this.lid = record.lid;
    if (typeof record.chat === 'string' && this.isOwnerChat(record.chat)) this.chat = record.chat;
  }

  // A `to` of /send or /presence that names the owner.
  isOwnerChat(jid) {
    const match = CHAT.exec(jid ?? '');
    if (!match) return false;
    return match[2] === 'lid' ? this.lid !== undefined && match[1] === this.lid : this.ids.has(match[1]);
  }

  // Where a message to the owner goes.
  replyChat() { return this.chat ?? `${this.digits}@s.whatsapp.net`; }

  // Whether a message's key is the owner's:
  //   { owner: true, lid } (lid: the LID this message showed for them, if any)
  //   { owner: false, reason }
  // pnForLid(lidJid) is the library's mapping (a phone-number jid or null).
  async identify(key, pnForLid) {
    const chat = key?.remoteJid ?? '';
    const alts = [key?.remoteJidAlt, key?.participantAlt];
    if (isPnUser(chat)) {
      if (!this.ids.has(userOf(chat))) return { owner: false, reason: 'not MASTER_NUMBER' };
      return { owner: true, lid: userOf(alts.find((alt) => isLidUser(alt)) ?? '') || undefined };
    }
    if (!isLidUser(chat)) return { owner: false, reason: 'not a person' };
    const lid = userOf(chat);
    if (this.lid !== undefined && lid === this.lid) return { owner: true, lid };
    let number = alts.find((alt) => isPnUser(alt));
    if (!number) {
      try {
        number = await pnForLid?.(`${lid}@lid`);
      } catch {
        number = undefined; // an unknown mapping is the same as none
      }
    }
    if (!isPnUser(number)) return { owner: false, reason: 'WhatsApp gave no phone number for this LID' };
    return this.ids.has(userOf(number)) ? { owner: true, lid } : { owner: false, reason: 'not MASTER_NUMBER' };
  }

  // After a message of the owner: its chat id and LID, kept when they changed.
  heard(chatJid, lid) {
    const chat = this.isOwnerChatForm(chatJid) ? chatJid : this.chat;
    const known = lid ?? this.lid;
    if (chat === this.chat && known === this.lid) return;
    const learntLid = known !== this.lid;
    this.lid = known;
    this.chat = chat;
    if (learntLid) this.logger?.info(`The owner's WhatsApp LID is known (${known}@lid)`);
    this.save();
  }

  // A chat id as WhatsApp gives it for the owner: one of their numbers, or a LID.
  isOwnerChatForm(jid) {
    const match = CHAT.exec(jid ?? '');
    return Boolean(match) && (match[2] === 'lid' || this.ids.has(match[1]));
  }

  learnLid(lid) { this.heard(undefined, lid); }

  save() {
    if (!this.file) return;
    try {
      writeAtomic(this.file, JSON.stringify({ master: this.digits, lid: this.lid ?? null, chat: this.chat ?? null }));
    } catch (error) {
      this.logger?.warning(`The owner's chat id could not be kept in ${this.file} (${error.code ?? error.message}); replies after a restart go to +${this.digits} until the owner writes again`);
    }
  }
}
