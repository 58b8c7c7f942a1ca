// The bridge's core, given the WhatsApp library's socket (or a fake with the
// same surface: ev, sendMessage, sendPresenceUpdate, readMessages,
// signalRepository.lidMapping) and a media download function:
// - only the owner's messages (owner.js) are taken: those that incoming.js
//   lets through are written to the spool (synced) in the event's own turn,
//   with MASTER_NUMBER's digits as the sender, then carried to Kelvo by
//   Delivery. Anyone else's are never downloaded, stored or marked read, only
//   counted in a log line a minute;
// - /send and /presence from Kelvo become the library's calls, for the owner
//   only, at the chat id WhatsApp last gave for them; a send Kelvo repeats
//   with the same Idempotency-Key goes out once;
// - sent messages are kept for the library's retry requests.
// It never throws into the library's event emitter.
import { classify, userOf } from './incoming.js';
import { CHAT, Owner } from './owner.js';
import { Presence } from './presence.js';
import { KEY, RecentAnswers } from './recent-answers.js';
import { SentStore } from './sent-store.js';
import { SpoolFull } from './spool.js';
import { REFUSALS, Throttle } from './throttle.js';

export const MAX_AUDIO_BYTES = 32 * 1024 * 1024;
export const SEND_TIMEOUT_MS = 9000;
export const MAX_RECENT_IDS = 10_000;
export const STRANGER_LOG_WINDOW_MS = 60_000;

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
    this.sent = new SentStore();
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
    let entry;
    if (verdict.forward === 'text') {
      entry = this.spoolOrLog(id, { id, kind: 'text', sender, message: verdict.message, key });
    } else {
      const size = Number(verdict.audio.fileLength ?? 0);
      if (size > MAX_AUDIO_BYTES) {
        this.logger.warning(`Voice note ${id} from ${sender} is not forwarded: ${size} bytes is over the ${MAX_AUDIO_BYTES} limit`);
        return;
      }
      let audio;
      try {
        audio = await this.download(msg, this.sock);
      } catch (error) {
        this.logger.error(`Voice note ${id} from ${sender} could not be downloaded: ${error.message}`);
        return;
      }
      if (audio.length > MAX_AUDIO_BYTES) {
        this.logger.warning(`Voice note ${id} from ${sender} is not forwarded: over the ${MAX_AUDIO_BYTES} byte limit`);
        return;
      }
      const mimetype = String(verdict.audio.mimetype || 'audio/ogg').split(';')[0].trim();
      entry = this.spoolOrLog(id, { id, kind: 'audio', sender, mimetype, key, audio });
    }
    if (!entry) return;
    this.remember(id);
    this.logger.info(`${entry.kind === 'audio' ? 'Voice note' : 'Text message'} ${id} from ${sender} taken for Kelvo`);
    this.delivery.wake();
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
    return this.sends.once(idempotencyKey, () => this.sendToOwner(body.text));
  }

  async sendToOwner(text) {
    if (!this.connected) return answer(503, { error: 'not connected to WhatsApp' });
    const chat = this.owner.replyChat();
    this.presence.stopAll();
    try {
      const sent = await withTimeout(this.sock.sendMessage(chat, { text }), SEND_TIMEOUT_MS, 'sending');
      const id = sent?.key?.id;
      if (sent?.message) this.sent.add(id, sent.message, Buffer.byteLength(text) + 256);
      this.logger.info(`Sent message ${id ?? '(no id)'} to ${chat}`);
      return answer(200, { status: 'sent', id: id ?? null });
    } catch (error) {
      this.logger.error(`Sending to ${chat} failed: ${error.message}`);
      return answer(error.timedOut ? 504 : 502, { error: `WhatsApp did not take the message: ${error.message}` });
    }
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
