// The bridge's core, given the WhatsApp library's socket (or a fake with the
// same surface: ev, sendMessage, sendPresenceUpdate, readMessages,
// signalRepository.lidMapping) and a media download function:
// - only the owner's messages (owner.js) are taken: those that incoming.js
//   lets through are written to the spool (synced) in the event's own turn,
//   media with their bytes (downloaded within their bounds, media.js), with
//   MASTER_NUMBER's digits as the sender, then carried to Kelvo by Delivery.
//   A picture or a PDF over its bound, or a picture of another type, is
//   spooled without its bytes and marked left out (its reason, its size when
//   known), so that Kelvo tells the owner why.
//   Anyone else's are never downloaded, stored or marked read, only counted
//   in a log line a minute;
// - a text that quotes another carries the quoted text, from the library or
//   from the texts of the last messages taken or sent (kept by id);
// - /send and /presence from Kelvo become the library's calls, for the owner
//   only, at the chat id WhatsApp last gave for them; a text over WhatsApp's
//   length goes in parts, in order; a send Kelvo repeats with the same
//   Idempotency-Key sends only what was not taken yet;
// - sent messages are kept for the library's retry requests.
// It never throws into the library's event emitter.
import { LEFT_OUT, PDF_TYPE, classify, userOf } from './incoming.js';
import { MAX_AUDIO_BYTES, MAX_DOCUMENT_BYTES, MAX_IMAGE_BYTES, MediaTooLarge } from './media.js';
import { MAX_QUOTED_CHARS, boundedText, quotedOf } from './message-text.js';
import { CHAT, Owner } from './owner.js';
import { Presence } from './presence.js';
import { KEY, RecentAnswers } from './recent-answers.js';
import { RecentStore } from './recent-store.js';
import { LINKED_DEVICE_TEXT_LIMIT, splitForChannel } from './split-text.js';
import { SpoolFull } from './spool.js';
import { REFUSALS, Throttle } from './throttle.js';

export const SEND_TIMEOUT_MS = 9000;
export const MAX_RECENT_IDS = 10_000;
export const STRANGER_LOG_WINDOW_MS = 60_000;
// Texts of the last messages taken or sent, for replies that quote them by id.
export const MAX_KEPT_TEXTS = 1000;
export const MAX_KEPT_TEXT_BYTES = 16 * 1024 * 1024;

const TAKEN = { text: 'Text message', edit: 'Edit', audio: 'Voice note', image: 'Picture', document: 'Document' };

const answer = (status, body) => ({ status, body });

function withTimeout(promise, ms, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error(`${what} took longer than ${ms / 1000} s`), { timedOut: true })), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

export class BridgeCore {
  // owner: an Owner (owner.js); ownerDigits makes one that keeps nothing on disk.
  // linkedAtSeconds: messages older than the link are history, whatever the event says.
  constructor({ owner, ownerDigits = '', spool, delivery, download, logger, linkedAtSeconds = 0 }) {
    this.owner = owner ?? new Owner({ masterDigits: ownerDigits, logger });
    this.spool = spool;
    this.delivery = delivery;
    this.download = download;
    this.logger = logger;
    this.linkedAtSeconds = linkedAtSeconds;
    this.sock = undefined;
    this.connected = false;
    this.sent = new RecentStore();
    this.texts = new RecentStore({ maxMessages: MAX_KEPT_TEXTS, maxBytes: MAX_KEPT_TEXT_BYTES });
    this.sends = new RecentAnswers();
    this.recentIds = new Set();
    this.presence = new Presence({ send: (state, jid) => this.sock.sendPresenceUpdate(state, jid), logger });
    this.strangers = new Throttle({
      logger, level: 'INFO', windowMs: STRANGER_LOG_WINDOW_MS,
      leftOut: (count) => `${count} more message(s) from senders other than the owner were left out in the last minute (nothing of them is stored)`,
    });
    this.refusedChats = new Throttle({
      logger, ...REFUSALS,
      leftOut: (count) => `${count} more request(s) to write to someone other than the owner were refused and left out of the log`,
    });
    this.pending = new Set(); // upserts being handled, for tests and a clean stop
    this.chain = Promise.resolve();
  }

  attach(sock) {
    this.detach();
    this.sock = sock;
    this.listeners = {
      // One event after the other, so messages keep their order and a repeat sees the first.
      'messages.upsert': (event) => this.track(this.chain = this.chain.then(() => this.onUpsert(event))),
      'connection.update': (update) => this.onConnection(update),
    };
    for (const [name, listener] of Object.entries(this.listeners)) sock.ev.on(name, listener);
  }

  detach() {
    if (!this.sock) return;
    for (const [name, listener] of Object.entries(this.listeners)) this.sock.ev.off(name, listener);
    this.presence.stopAll();
    this.connected = false;
    this.sock = undefined;
  }

  track(promise) {
    const tracked = promise.catch((error) => this.logger.error(`An incoming message could not be handled: ${error.message}`))
      .finally(() => this.pending.delete(tracked));
    this.pending.add(tracked);
  }

  async settled() { while (this.pending.size > 0) await Promise.all([...this.pending]); }

  onConnection({ connection }) {
    if (connection === 'open') {
      this.connected = true;
      this.track(this.findOwnerLid());
    } else if (connection === 'close') {
      this.connected = false;
      this.presence.stopAll();
    }
  }

  // The owner may write from a LID only; knowing it keeps them from being refused.
  async findOwnerLid() {
    if (!this.owner.digits) return;
    if (this.owner.lid) {
      this.logger.info(`The owner's WhatsApp LID is known (${this.owner.lid}@lid)`);
      return;
    }
    try {
      for (const id of this.owner.ids) {
        const lid = await this.sock?.signalRepository?.lidMapping?.getLIDForPN(`${id}@s.whatsapp.net`);
        if (lid) {
          this.owner.learnLid(userOf(lid));
          return;
        }
      }
      this.logger.info('The owner\'s WhatsApp LID is not known yet; it is learnt from their first message that carries their number');
    } catch (error) {
      this.logger.warning(`The owner's WhatsApp LID could not be looked up: ${error.message}`);
    }
  }

  async onUpsert({ messages, type }) {
    for (const msg of messages ?? []) {
      try {
        await this.take(msg, type);
      } catch (error) {
        this.logger.error(`Message ${msg?.key?.id ?? '(no id)'} could not be taken: ${error.message}`);
      }
    }
  }

  // 'notify' brings new messages; 'append' brings history and also the
  // messages that arrived while the bridge was offline, told apart by time.
  isNew(msg, type) {
    if (type === 'notify') return true;
    const sentAt = Number(msg.messageTimestamp ?? 0);
    return type === 'append' && this.linkedAtSeconds > 0 && sentAt >= this.linkedAtSeconds;
  }

  async take(msg, type) {
    const verdict = classify(msg, this.isNew(msg, type));
    const id = msg.key?.id;
    if (verdict.skip && verdict.level !== 'INFO') {
      this.logger.debug(`Skipped message ${id}: ${verdict.skip}`);
      return;
    }
    if (!id || this.recentIds.has(id) || this.spool.has(id)) return;
    const who = await this.owner.identify(msg.key, (lid) => this.sock?.signalRepository?.lidMapping?.getPNForLID(lid));
    if (!who.owner) {
      this.strangers.log(`Left out message ${id} from ${msg.key.remoteJid} (${who.reason}): the bridge carries only the owner's messages and stores nothing of others`);
      return;
    }
    this.owner.heard(msg.key.remoteJid, who.lid);
    if (verdict.skip) {
      this.logger.info(`Not forwarded to Kelvo: ${verdict.skip} (message ${id})`);
      return;
    }
    const sender = this.owner.digits;
    const key = { remoteJid: msg.key.remoteJid, id, fromMe: false, ...(msg.key.participant ? { participant: msg.key.participant } : {}) };
    const content = await this.contentOf(verdict, msg, `${id} from ${sender}`);
    if (!content) return;
    const entry = this.spoolOrLog(id, { id, sender, key, ...content });
    if (!entry) return;
    this.remember(id);
    // An edit's text stands for the message it edits from now on.
    this.keepText(verdict.forward === 'edit' ? verdict.target : id, entry.message ?? entry.caption);
    const of = verdict.forward === 'edit' ? ` of message ${verdict.target}` : '';
    const without = entry.left_out ? ` without its bytes (left out: ${entry.left_out}), so that Kelvo tells the owner why` : '';
    this.logger.info(`${TAKEN[verdict.forward]} ${id}${of} from ${sender} taken for Kelvo${without}`);
    this.delivery.wake();
  }

  // The spool entry's fields for a message incoming.js forwards (media with
  // their bytes), or undefined when it cannot be forwarded (logged).
  async contentOf(verdict, msg, which) {
    switch (verdict.forward) {
      case 'text':
        return { kind: 'text', message: verdict.message, quoted: quotedOf(verdict.context, (id) => this.texts.get(id)) };
      case 'edit':
        return { kind: 'text', message: verdict.message, edits: verdict.target };
      case 'audio': {
        const fetched = await this.fetchMedia(msg, `Voice note ${which}`, verdict.media, MAX_AUDIO_BYTES);
        if (fetched?.left_out) this.logger.warning(`Voice note ${which} is not forwarded: ${fetched.why}`);
        return fetched?.media && { kind: 'audio', mimetype: verdict.mimetype, media: fetched.media };
      }
      case 'image': {
        const fields = { kind: 'image', mimetype: verdict.mimetype, caption: verdict.caption };
        // Of another type: Kelvo is told so, without the bytes.
        if (verdict.leftOut) return { ...fields, left_out: verdict.leftOut };
        const fetched = await this.fetchMedia(msg, `Picture ${which}`, verdict.media, MAX_IMAGE_BYTES);
        return fetched && { ...fields, ...this.leftOutOrBytes(`Picture ${which}`, fetched) };
      }
      default: {
        const fields = { kind: 'document', mimetype: verdict.mimetype, file_name: verdict.fileName, caption: verdict.caption };
        // Kelvo answers any other type by its type alone: its bytes are not fetched.
        if (verdict.mimetype !== PDF_TYPE) return fields;
        const fetched = await this.fetchMedia(msg, `PDF ${which}`, verdict.media, MAX_DOCUMENT_BYTES);
        return fetched && { ...fields, ...this.leftOutOrBytes(`PDF ${which}`, fetched) };
      }
    }
  }

  // The spool entry's media fields for what fetchMedia gave.
  leftOutOrBytes(what, fetched) {
    if (!fetched.left_out) return { media: fetched.media };
    this.logger.warning(`${what} is left out: ${fetched.why}; Kelvo is told, to tell the owner`);
    return { left_out: fetched.left_out, size: fetched.size };
  }

  // A medium's bytes, within `maxBytes` by the size WhatsApp states and by
  // what arrives: { media }, or { left_out, size?, why } when it is over
  // (never read past the bound), or undefined when it cannot be downloaded
  // (logged).
  async fetchMedia(msg, what, media, maxBytes) {
    const over = (size) => ({
      left_out: LEFT_OUT.tooLarge, size, why: `${size === undefined ? 'more than' : `${size} bytes is over`} the ${maxBytes} byte limit`,
    });
    const stated = Number(media?.fileLength ?? 0);
    if (stated > maxBytes) return over(Number.isSafeInteger(stated) ? stated : undefined);
    let bytes;
    try {
      bytes = await this.download(msg, this.sock, maxBytes);
    } catch (error) {
      if (error instanceof MediaTooLarge) return over(undefined);
      this.logger.error(`${what} could not be downloaded: ${error.message}`);
      return undefined;
    }
    if (bytes.length > maxBytes) return over(bytes.length);
    return { media: bytes };
  }

  keepText(id, text) {
    const kept = boundedText(text, MAX_QUOTED_CHARS);
    if (id && kept) this.texts.set(id, kept, 2 * kept.length + 64);
  }

  // Messages a bridge of before spooled: those of others than this
  // MASTER_NUMBER are removed unsent, as their senders' messages are now;
  // the owner's go to Kelvo with MASTER_NUMBER's digits.
  dropStrangersWaiting() {
    const strangers = this.spool.entries.filter((entry) => !this.owner.ids.has(entry.sender));
    for (const entry of strangers) this.spool.remove(entry);
    for (const entry of this.spool.entries) entry.sender = this.owner.digits;
    if (strangers.length > 0) {
      this.logger.warning(`${strangers.length} message(s) waiting in the spool from before are not from MASTER_NUMBER; removed, not sent to Kelvo`);
    }
  }

  spoolOrLog(id, fields) {
    try {
      return this.spool.add(fields);
    } catch (error) {
      if (!(error instanceof SpoolFull)) throw error;
      this.logger.error(`Message ${id} from ${fields.sender} is lost: ${error.message}`);
      return undefined;
    }
  }

  remember(id) {
    this.recentIds.add(id);
    if (this.recentIds.size > MAX_RECENT_IDS) this.recentIds.delete(this.recentIds.values().next().value);
  }

  // After Kelvo answered: a message Kelvo took is shown as read on the phone.
  async onDelivered(entry, reply) {
    if (reply?.status !== 'received' || !this.connected) return;
    await this.sock.readMessages([entry.key]);
  }

  // A `to` that is not the owner: nothing reaches WhatsApp.
  refuseChat(to, what) {
    this.refusedChats.log(`Refused ${what} to ${to}: Kelvo writes only to its owner`);
    return answer(403, { error: `Kelvo writes only to its owner; ${to} is not MASTER_NUMBER` });
  }

  // POST /send {"to", "text"}, with the request's Idempotency-Key if any.
  async handleSend(body, { idempotencyKey } = {}) {
    const to = body?.to;
    if (typeof to !== 'string' || !CHAT.test(to) || typeof body.text !== 'string') {
      return answer(400, { error: 'the body must be {"to": "<digits>@s.whatsapp.net", "text": "..."}' });
    }
    if (!this.owner.isOwnerChat(to)) return this.refuseChat(to, 'a message');
    if (idempotencyKey !== undefined && !KEY.test(idempotencyKey)) {
      return answer(400, { error: 'Idempotency-Key must be 1 to 200 visible ASCII characters' });
    }
    return this.sends.once(idempotencyKey, (taken) => this.sendToOwner(body.text, taken));
  }

  // Sends `text` in as many parts as WhatsApp's length takes, in order, each
  // taken by the library before the next. `taken` holds the ids of the parts
  // an earlier try of the same send got out; it grows as parts go, and only
  // the rest are sent.
  async sendToOwner(text, taken = []) {
    const parts = splitForChannel(text, LINKED_DEVICE_TEXT_LIMIT);
    const ofParts = (n) => (parts.length > 1 ? ` (part ${n + 1} of ${parts.length})` : '');
    this.presence.stopAll();
    for (let n = taken.length; n < parts.length; n += 1) {
      if (!this.connected) return answer(503, { error: `not connected to WhatsApp${ofParts(n)}` });
      const chat = this.owner.replyChat();
      let sent;
      try {
        sent = await withTimeout(this.sock.sendMessage(chat, { text: parts[n] }), SEND_TIMEOUT_MS, 'sending');
      } catch (error) {
        this.logger.error(`Sending to ${chat} failed${ofParts(n)}: ${error.message}`);
        return answer(error.timedOut ? 504 : 502, { error: `WhatsApp did not take the message${ofParts(n)}: ${error.message}` });
      }
      const id = sent?.key?.id ?? null;
      if (sent?.message) this.sent.set(id, sent.message, Buffer.byteLength(parts[n]) + 256);
      this.keepText(id, parts[n]);
      taken.push(id);
      this.logger.info(`Sent message ${id ?? '(no id)'} to ${chat}${ofParts(n)}`);
    }
    return answer(200, parts.length > 1 ? { status: 'sent', id: taken[0], ids: [...taken] } : { status: 'sent', id: taken[0] });
  }

  // POST /presence {"to", "state": "composing" | "paused"}
  async handlePresence(body) {
    const to = body?.to;
    const state = body?.state;
    if (typeof to !== 'string' || !CHAT.test(to) || (state !== 'composing' && state !== 'paused')) {
      return answer(400, { error: 'the body must be {"to": "<digits>@s.whatsapp.net", "state": "composing" or "paused"}' });
    }
    if (!this.owner.isOwnerChat(to)) return this.refuseChat(to, 'a typing state');
    if (!this.connected) return answer(503, { error: 'not connected to WhatsApp' });
    const chat = this.owner.replyChat();
    try {
      await withTimeout(this.sock.sendPresenceUpdate(state, chat), SEND_TIMEOUT_MS, 'the presence update');
    } catch (error) {
      return answer(error.timedOut ? 504 : 502, { error: `WhatsApp did not take the presence: ${error.message}` });
    }
    this.presence.stopAll();
    if (state === 'composing') this.presence.composing(chat);
    return answer(200, { status: state });
  }

  // The library's getMessage: a message this bridge sent, for a retry request.
  getMessage(key) { return this.sent.get(key?.id); }
}
