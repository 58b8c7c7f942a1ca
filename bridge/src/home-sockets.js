// The home's Unix-domain sockets, in $KELVO_HOME/run/ (0700):
//   kelvo.sock    kelvo serve's listener, where the bridge posts the owner's messages
//   bridge.sock   this bridge's side for Kelvo (POST /send, /presence)
// No browser can reach a Unix socket and no other user can enter the folder,
// so what comes through it is the owner's own processes. The folder is
// checked before a socket goes in: a directory of this user, not a symbolic
// link, nothing for group or others (a looser mode is tightened, with a
// WARNING); anything else is refused with an error that names it.
import fs from 'node:fs';
import path from 'node:path';

import { DIR_MODE } from './files.js';

// sun_path holds 108 bytes with the terminating zero.
export const MAX_SOCKET_PATH_BYTES = 107;

export class SocketPlaceError extends Error {}

export const runFolder = (home) => path.join(home, 'run');
export const bridgeSocket = (home) => path.join(runFolder(home), 'bridge.sock');
export const serviceSocket = (home) => path.join(runFolder(home), 'kelvo.sock');

// Why a socket cannot be bound at `file`, or undefined.
export function socketPathProblem(file) {
  const bytes = Buffer.byteLength(file);
  if (bytes <= MAX_SOCKET_PATH_BYTES) return undefined;
  return `KELVO_HOME is too long for its sockets (the path ${file} has ${bytes} bytes, at most ${MAX_SOCKET_PATH_BYTES}): choose a shorter one`;
}

// Creates run/ when missing and checks it; throws SocketPlaceError.
export function prepareRunFolder(home, logger) {
  const dir = runFolder(home);
  try {
    fs.mkdirSync(dir, { mode: DIR_MODE });
  } catch (error) {
    if (error.code !== 'EEXIST') throw new SocketPlaceError(`${dir} cannot be created (${error.code ?? error.message})`);
  }
  const stat = fs.lstatSync(dir);
  if (stat.isSymbolicLink()) throw new SocketPlaceError(`${dir} is a symbolic link; the home's sockets go only in a folder of its own: remove it`);
  if (!stat.isDirectory()) throw new SocketPlaceError(`${dir} is not a folder: remove it`);
  if (stat.uid !== process.getuid()) throw new SocketPlaceError(`${dir} belongs to another user (uid ${stat.uid}): remove it`);
  if ((stat.mode & 0o077) !== 0) {
    fs.chmodSync(dir, DIR_MODE);
    logger?.warning(`${dir} was open to other users (mode ${(stat.mode & 0o777).toString(8)}); set to 700`);
  }
  return dir;
}
