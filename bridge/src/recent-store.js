// The last values kept by message id, bounded in count and bytes; the oldest
// go first. The bridge keeps two: the messages it sent, so that the library
// can answer a recipient's retry request (without it the phone shows
// "Waiting for this message"), and the texts of the messages it took or
// sent, for a quoted reply that comes with the quoted message's id only.
export const MAX_SENT_MESSAGES = 1000;
export const MAX_SENT_BYTES = 16 * 1024 * 1024;

export class RecentStore {
  constructor({ maxMessages = MAX_SENT_MESSAGES, maxBytes = MAX_SENT_BYTES } = {}) {
    this.maxMessages = maxMessages;
    this.maxBytes = maxBytes;
    this.values = new Map();
    this.bytes = 0;
  }

  // Keeps `value` for `id` (a newer value replaces the one kept, as the newest).
  set(id, value, bytes) {
    if (!id || value === undefined) return;
    this.delete(id);
    this.values.set(id, { value, bytes });
    this.bytes += bytes;
    while (this.values.size > this.maxMessages || this.bytes > this.maxBytes) this.delete(this.values.keys().next().value);
  }

  delete(id) {
    const known = this.values.get(id);
    if (!known) return;
    this.values.delete(id);
    this.bytes -= known.bytes;
  }

  get(id) { return this.values.get(id)?.value; }

  get size() { return this.values.size; }
}
