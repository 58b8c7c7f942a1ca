// The durable spool of messages waiting for Kelvo, one folder:
//   <seq>.json    the entry: {"seq", "id", "kind", "sender", "key", "received_at"}
//                 and by kind: text {"message", "quoted"?, "edits"?}; audio
//                 {"mimetype"}; image {"mimetype", "caption"?}; document
//                 {"mimetype", "file_name"?, "caption"?, "has_media"}; a
//                 picture or document left out for its size or type also
//                 {"left_out": "too-large" | "unsupported-type", "size"?}
//   <seq>.<kind>  the media's bytes (audio, image, document), written before
//                 its entry; a document not downloaded, and a medium left
//                 out, have none
//   rejected/     entries Kelvo refused for good, the last MAX_REJECTED_ENTRIES kept
// <seq> is a zero-padded counter, so the names sort in arrival order. An entry
// is on disk (synced) when `add` returns, and it stays until `remove`: a
// crash at any point leaves it whole or absent, never half written. Bounded
// in entries and bytes (the entries' JSON and their media together); `add`
// throws SpoolFull beyond them.
import fs from 'node:fs';
import path from 'node:path';

import { ensurePrivateDir, readJson, removeStrayTemporaries, syncDir, writeAtomic } from './files.js';

export const MAX_SPOOL_ENTRIES = 10_000;
export const MAX_SPOOL_BYTES = 512 * 1024 * 1024;
// Refused entries kept for the owner to look at; the oldest go beyond this.
export const MAX_REJECTED_ENTRIES = 1000;

const ENTRY = /^(\d{16})\.json$/;
export const MEDIA_KINDS = ['audio', 'image', 'document'];
const MEDIA_FILE = new RegExp(`^\\d{16}\\.(${MEDIA_KINDS.join('|')})$`);

export class SpoolFull extends Error {}

const nameOf = (seq, ext) => `${String(seq).padStart(16, '0')}.${ext}`;
// Voice notes and pictures have their bytes unless left out; a document only when it was downloaded.
export const hasMedia = (entry) => entry.kind === 'audio' || (entry.kind === 'image' && entry.left_out === undefined)
  || (entry.kind === 'document' && entry.has_media === true);
const mediaName = (entry) => nameOf(entry.seq, entry.kind);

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
      if (hasMedia(entry)) kept.add(mediaName(entry));
      this.nextSeq = Math.max(this.nextSeq, entry.seq + 1);
    }
    // Media whose entry was never written: its message was not taken.
    for (const name of names) {
      if (MEDIA_FILE.test(name) && !kept.has(name)) fs.rmSync(path.join(this.dir, name), { force: true });
    }
  }

  sizeOf(entry) {
    const json = Buffer.byteLength(JSON.stringify(entry));
    if (!hasMedia(entry)) return json;
    try {
      return json + fs.statSync(path.join(this.dir, mediaName(entry))).size;
    } catch {
      return json;
    }
  }

  get size() { return this.entries.length; }

  has(id) { return this.entries.some((entry) => entry.id === id); }

  first() { return this.entries[0]; }

  // Adds a message: `fields` as the entry holds them (see above), and `media`
  // (a Buffer) for the bytes of a voice note, a picture or a document.
  add({ media, ...fields }) {
    const seq = this.nextSeq;
    const entry = { seq, ...fields, received_at: new Date().toISOString() };
    if (fields.kind === 'document') entry.has_media = media !== undefined;
    const json = JSON.stringify(entry);
    const bytes = Buffer.byteLength(json) + (media?.length ?? 0);
    if (this.entries.length >= this.maxEntries || this.bytes + bytes > this.maxBytes) {
      throw new SpoolFull(`the spool is full (${this.entries.length} messages, ${this.bytes} bytes)`);
    }
    this.nextSeq += 1;
    if (hasMedia(entry)) writeAtomic(path.join(this.dir, mediaName(entry)), media);
    writeAtomic(path.join(this.dir, nameOf(seq, 'json')), json);
    entry.bytes = bytes;
    this.entries.push(entry);
    this.bytes += bytes;
    return entry;
  }

  // The media bytes of an entry that has them.
  mediaOf(entry) {
    return fs.readFileSync(path.join(this.dir, mediaName(entry)));
  }

  // Removing needs no sync: an entry that a crash brings back is posted
  // again with the same id, which Kelvo recognises.
  remove(entry) {
    this.forget(entry);
    fs.rmSync(path.join(this.dir, nameOf(entry.seq, 'json')), { force: true });
    if (hasMedia(entry)) fs.rmSync(path.join(this.dir, mediaName(entry)), { force: true });
  }

  reject(entry) {
    this.forget(entry);
    if (hasMedia(entry)) this.moveToRejected(mediaName(entry));
    this.moveToRejected(nameOf(entry.seq, 'json'));
    const rejected = path.join(this.dir, 'rejected');
    const names = fs.readdirSync(rejected).sort();
    const entries = names.filter((name) => ENTRY.test(name));
    const dropped = new Set(entries.slice(0, Math.max(0, entries.length - this.maxRejected)).map((name) => name.slice(0, 16)));
    for (const name of names) {
      if (dropped.has(name.slice(0, 16)) && (ENTRY.test(name) || MEDIA_FILE.test(name))) fs.rmSync(path.join(rejected, name), { force: true });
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
