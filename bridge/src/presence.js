// Typing shown to a chat. WhatsApp lets "composing" lapse after about 10 s,
// so it is renewed every RENEW_MS until a message is sent to that chat,
// "paused" is set, or LIMIT_MS passed. At most MAX_CHATS chats at once.
export const RENEW_MS = 8000;
export const LIMIT_MS = 60_000;
export const MAX_CHATS = 100;

export class Presence {
  constructor({ send, logger }) {
    this.send = send; // (state, jid) => Promise
    this.logger = logger;
    this.chats = new Map();
  }

  composing(jid) {
    this.stop(jid);
    if (this.chats.size >= MAX_CHATS) this.stop(this.chats.keys().next().value);
    const renew = setInterval(() => {
      this.send('composing', jid).catch((error) => this.logger.debug(`Typing not renewed for ${jid}: ${error.message}`));
    }, RENEW_MS);
    const limit = setTimeout(() => this.stop(jid), LIMIT_MS);
    this.chats.set(jid, { renew, limit });
  }

  stop(jid) {
    const chat = this.chats.get(jid);
    if (!chat) return;
    clearInterval(chat.renew);
    clearTimeout(chat.limit);
    this.chats.delete(jid);
  }

  stopAll() {
    for (const jid of [...this.chats.keys()]) this.stop(jid);
  }

  isRenewing(jid) { return this.chats.has(jid); }
}
