// The durable spool of messages waiting for Kelvo, one folder:
//   <seq>.json    the entry: {"seq", "id", "kind": "text"|"audio", "sender",
//                 "message" (text) or "mimetype" (audio), "key", "received_at"}
//   <seq>.audio   a voice note's bytes, written before its entry
//   rejected/     entries Kelvo refused for good, the last MAX_REJECTED_ENTRIES kept
// <seq> is a zero-padded counter, so the names sort in arrival order. An entry
// is on disk (synced) when `add` returns, and it stays until `remove`: a
// crash at any point leaves it whole or absent, never half written. Bounded
// in entries and bytes; `add` throws SpoolFull beyond them.
import fs from 'node:fs';
import path from 'node:path';

import { ensurePrivateDir, readJson, removeStrayTemporaries, syncDir, writeAtomic } from './files.js';

export const MAX_SPOOL_ENTRIES = 10_000;
export const MAX_SPOOL_BYTES = 512 * 1024 * 1024;
// Refused entries kept for the owner to look at; the oldest go beyond this.
export const MAX_REJECTED_ENTRIES = 1000;

const ENTRY = /^(\d{16})\.json$/;

export class SpoolFull extends Error {}

const nameOf = (seq, ext) => `${String(seq).padStart(16, '0')}.${ext}`;

export class Spool {
  constructor(dir, { maxEntries = MAX_SPOOL_ENTRIES, maxBytes = MAX_SPOOL_BYTES, maxRejected = MAX_REJECTED_ENTRIES, logger } = {}) {
    this.dir = dir;
    this.maxRejected = maxRejected;
    this.maxEntries = maxEntries;
    this.maxBytes = maxBytes;
    this.logger = logger;
    this.entries = [];
    this.bytes = 0;
    this.nextSeq = 1;
    this.open();
  }

  open() {
    ensurePrivateDir(this.dir);
    removeStrayTemporaries(this.dir);
    const names = fs.readdirSync(this.dir).sort();
    const kept = new Set();
    for (const name of names) {
      const match = ENTRY.exec(name);
      if (!match) continue;
      let entry;
      try {
        entry = readJson(path.join(this.dir, name));
      } catch {
        entry = undefined;
      }
      if (!entry || typeof entry.id !== 'string' || typeof entry.sender !== 'string') {
        // Written atomically, so only a foreign or damaged file gets here.
        this.logger?.error(`Spool entry ${name} cannot be read; moved to rejected/`);
        this.moveToRejected(name);
        continue;
      }
      entry.seq = Number(match[1]);
      entry.bytes = this.sizeOf(entry);
      this.entries.push(entry);
      this.bytes += entry.bytes;
      kept.add(nameOf(entry.seq, 'audio'));
      this.nextSeq = Math.max(this.nextSeq, entry.seq + 1);
    }
    // A voice note whose entry was never written: its message was not taken.
    for (const name of names) {
      if (name.endsWith('.audio') && !kept.has(name)) fs.rmSync(path.join(this.dir, name), { force: true });
    }
  }

  sizeOf(entry) {
    const json = Buffer.byteLength(JSON.stringify(entry));
    if (entry.kind !== 'audio') return json;
    try {
      return json + fs.statSync(path.join(this.dir, nameOf(entry.seq, 'audio'))).size;
    } catch {
      return json;
    }
  }

  get size() { return this.entries.length; }

  has(id) { return this.entries.some((entry) => entry.id === id); }

  first() { return this.entries[0]; }

  // Adds a message; `audio` (a Buffer) for a voice note.
  add({ id, kind, sender, message, mimetype, key, audio }) {
    const entryBytes = (message ? Buffer.byteLength(message) : 0) + (audio?.length ?? 0) + 512;
    if (this.entries.length >= this.maxEntries || this.bytes + entryBytes > this.maxBytes) {
      throw new SpoolFull(`the spool is full (${this.entries.length} messages, ${this.bytes} bytes)`);
    }
    const seq = this.nextSeq++;
    const entry = { seq, id, kind, sender, received_at: new Date().toISOString(), key };
    if (kind === 'audio') {
      entry.mimetype = mimetype;
      writeAtomic(path.join(this.dir, nameOf(seq, 'audio')), audio);
    } else {
      entry.message = message;
    }
    const json = JSON.stringify(entry);
    writeAtomic(path.join(this.dir, nameOf(seq, 'json')), json);
    entry.bytes = Buffer.byteLength(json) + (kind === 'audio' ? Buffer.byteLength(audio) : 0);
    this.entries.push(entry);
    this.bytes += entry.bytes;
    return entry;
  }

  audioOf(entry) {
    return fs.readFileSync(path.join(this.dir, nameOf(entry.seq, 'audio')));
  }

  // Removing needs no sync: an entry that a crash brings back is posted
  // again with the same id, which Kelvo recognises.
  remove(entry) {
    this.forget(entry);
    fs.rmSync(path.join(this.dir, nameOf(entry.seq, 'json')), { force: true });
    fs.rmSync(path.join(this.dir, nameOf(entry.seq, 'audio')), { force: true });
  }

  reject(entry) {
    this.forget(entry);
    this.moveToRejected(nameOf(entry.seq, 'audio'));
    this.moveToRejected(nameOf(entry.seq, 'json'));
    const rejected = path.join(this.dir, 'rejected');
    const names = fs.readdirSync(rejected).filter((name) => ENTRY.test(name)).sort();
    for (const name of names.slice(0, Math.max(0, names.length - this.maxRejected))) {
      fs.rmSync(path.join(rejected, name), { force: true });
      fs.rmSync(path.join(rejected, name.replace(/\.json$/, '.audio')), { force: true });
    }
  }

  forget(entry) {
    const index = this.entries.indexOf(entry);
    if (index >= 0) {
      this.entries.splice(index, 1);
      this.bytes -= entry.bytes;
    }
  }

  moveToRejected(name) {
    const rejected = path.join(this.dir, 'rejected');
    ensurePrivateDir(rejected);
    try {
      fs.renameSync(path.join(this.dir, name), path.join(rejected, name));
      syncDir(rejected);
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
  }
}
