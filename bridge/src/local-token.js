// The home's secret for local TCP callers, $KELVO_HOME/local.token: 32 random
// bytes as 64 lower-case hex characters (read as kelvo serve reads it: blanks
// or a newline around them, and hex in capitals, are tolerated), mode 0600. Whoever needs it first creates it: written to a
// temporary file beside it, synced, then linked into place, so two creators
// (kelvo serve and this bridge) can never mix and the later one reads the
// earlier one's. A token file that is a symbolic link, not a regular file or
// not 64 hex characters is refused (LocalTokenError); one open to group or
// others is set to 0600 with a WARNING. The token never goes into a log line
// or an error text.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { FILE_MODE, syncDir, temporaryName } from './files.js';

export const TOKEN_FILE = 'local.token';
const TOKEN = /^[0-9a-fA-F]{64}$/;
const MAX_TOKEN_FILE_BYTES = 4096;

export class LocalTokenError extends Error {}

export const localTokenPath = (home) => path.join(home, TOKEN_FILE);

// The token, or undefined when the file does not exist.
export function readLocalToken(home, logger) {
  const file = localTokenPath(home);
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    if (error.code === 'ELOOP') throw new LocalTokenError(`${file} is a symbolic link; remove it (Kelvo writes a new one)`);
    throw new LocalTokenError(`${file} cannot be read (${error.code ?? error.message})`);
  }
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new LocalTokenError(`${file} is not a regular file; remove it (Kelvo writes a new one)`);
    if ((stat.mode & 0o077) !== 0) {
      fs.fchmodSync(fd, FILE_MODE);
      logger?.warning(`${file} was readable by other users (mode ${(stat.mode & 0o777).toString(8)}); set to 600`);
    }
    const buffer = Buffer.alloc(MAX_TOKEN_FILE_BYTES);
    const length = fs.readSync(fd, buffer, 0, buffer.length, 0);
    const token = buffer.toString('latin1', 0, length).trim();
    if (!TOKEN.test(token)) throw new LocalTokenError(`${file} does not hold a token (64 hex characters); remove it (Kelvo writes a new one)`);
    return token;
  } finally {
    fs.closeSync(fd);
  }
}

// The token, created first when missing.
export function ensureLocalToken(home, logger) {
  const existing = readLocalToken(home, logger);
  if (existing) return existing;
  const file = localTokenPath(home);
  const temp = temporaryName(file);
  try {
    const fd = fs.openSync(temp, 'wx', FILE_MODE);
    try {
      fs.writeFileSync(fd, crypto.randomBytes(32).toString('hex'));
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.linkSync(temp, file);
    syncDir(home);
  } catch (error) {
    if (error.code !== 'EEXIST') throw new LocalTokenError(`${file} cannot be written (${error.code ?? error.message})`);
  } finally {
    fs.rmSync(temp, { force: true });
  }
  // Ours, or the one another creator linked first.
  const token = readLocalToken(home, logger);
  if (!token) throw new LocalTokenError(`${file} was removed while it was written`);
  return token;
}
