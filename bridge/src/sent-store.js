// The last messages the bridge sent, by message id, so that the library can
// answer a recipient's retry request (without it the phone shows "Waiting
// for this message"). Bounded in count and bytes; the oldest go first.
export const MAX_SENT_MESSAGES = 1000;
export const MAX_SENT_BYTES = 16 * 1024 * 1024;

export class SentStore {
  constructor({ maxMessages = MAX_SENT_MESSAGES, maxBytes = MAX_SENT_BYTES } = {}) {
    this.maxMessages = maxMessages;
    this.maxBytes = maxBytes;
    this.messages = new Map();
    this.bytes = 0;
  }

  add(id, message, bytes) {
    if (!id || !message || this.messages.has(id)) return;
    this.messages.set(id, { message, bytes });
    this.bytes += bytes;
    while (this.messages.size > this.maxMessages || this.bytes > this.maxBytes) {
      const [oldest, { bytes: size }] = this.messages.entries().next().value;
      this.messages.delete(oldest);
      this.bytes -= size;
    }
  }

  get(id) { return this.messages.get(id)?.message; }

  get size() { return this.messages.size; }
}
