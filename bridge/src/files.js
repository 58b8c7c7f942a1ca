// Files of the bridge's state: folders of mode 0700, files of mode 0600,
// every write atomic (a temporary file beside the target, synced, renamed
// over it, the folder synced) so that a crash leaves the old content or the
// new, never a part. Synchronous on purpose: a write is durable before the
// caller goes on.
import fs from 'node:fs';
import path from 'node:path';

export const DIR_MODE = 0o700;
export const FILE_MODE = 0o600;

let serial = 0;

// Creates the folder (and its parents) when missing; a folder that exists
// keeps its mode, except that the bridge's own folders are tightened.
export function ensurePrivateDir(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: DIR_MODE });
  const stat = fs.lstatSync(dir);
  if (!stat.isDirectory()) throw new Error(`${dir} is not a folder`);
  if ((stat.mode & 0o077) !== 0) fs.chmodSync(dir, DIR_MODE);
}

export function syncDir(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

export function temporaryName(file) {
  return path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${++serial}.tmp`);
}

export function writeAtomic(file, data, { sync = true } = {}) {
  const temp = temporaryName(file);
  const fd = fs.openSync(temp, 'wx', FILE_MODE);
  try {
    fs.writeFileSync(fd, data);
    if (sync) fs.fdatasyncSync(fd);
  } catch (error) {
    fs.closeSync(fd);
    fs.rmSync(temp, { force: true });
    throw error;
  }
  fs.closeSync(fd);
  try {
    fs.renameSync(temp, file);
  } catch (error) {
    fs.rmSync(temp, { force: true });
    throw error;
  }
  if (sync) syncDir(path.dirname(file));
}

export function readJson(file, reviver) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'), reviver);
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    throw error;
  }
}

// Temporary files left by a process that died in the middle of a write.
export function removeStrayTemporaries(dir) {
  for (const name of fs.readdirSync(dir)) {
    if (name.startsWith('.') && name.endsWith('.tmp')) fs.rmSync(path.join(dir, name), { force: true });
  }
}
