// The WhatsApp session (credentials and signal keys) in a folder of its own:
// one file per key as the library's own store keeps them, but every write
// atomic and durable (see files.js) and every file 0600. A key the library
// sets is on disk when `set` returns, so a message is never acted on with
// keys that a crash could lose.
import fs from 'node:fs';
import path from 'node:path';

import { BufferJSON, initAuthCreds, proto } from '@whiskeysockets/baileys';

import { ensurePrivateDir, readJson, removeStrayTemporaries, writeAtomic } from './files.js';

const CREDS_FILE = 'creds.json';

// Key ids hold '/' and ':'; the library's own store names files this way.
const fileName = (name) => name.replace(/\//g, '__').replace(/:/g, '-');

export function readCredentials(dir) {
  return readJson(path.join(dir, CREDS_FILE), BufferJSON.reviver);
}

// Whether credentials (of readCredentials) are those of a linked device.
export const isLinked = (creds) => Boolean(creds?.me?.id);

export function openAuthState(dir) {
  ensurePrivateDir(dir);
  removeStrayTemporaries(dir);
  const write = (name, value) => writeAtomic(path.join(dir, fileName(name)), JSON.stringify(value, BufferJSON.replacer));
  const read = (name) => readJson(path.join(dir, fileName(name)), BufferJSON.reviver) ?? null;
  const creds = read(CREDS_FILE) ?? initAuthCreds();
  return {
    state: {
      creds,
      keys: {
        get: async (type, ids) => {
          const found = {};
          for (const id of ids) {
            let value = read(`${type}-${id}.json`);
            if (type === 'app-state-sync-key' && value) value = proto.Message.AppStateSyncKeyData.fromObject(value);
            found[id] = value;
          }
          return found;
        },
        set: async (data) => {
          for (const category of Object.keys(data)) {
            for (const [id, value] of Object.entries(data[category])) {
              const name = `${category}-${id}.json`;
              if (value) write(name, value);
              else fs.rmSync(path.join(dir, fileName(name)), { force: true });
            }
          }
        },
      },
    },
    saveCreds: async () => write(CREDS_FILE, creds),
  };
}
