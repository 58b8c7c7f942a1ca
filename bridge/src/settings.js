// The few of Kelvo's settings the bridge needs, read as Kelvo reads them:
// $KELVO_HOME/config.json (default ~/.kelvo), a JSON object, with an
// environment variable of the same name over the file's member.
// A value of the wrong kind is a SettingsError naming the file (or the
// variable) and the setting; nothing is ever written. Besides the settings:
// serviceSocket, where kelvo serve listens (KELVO_SERVICE_SOCKET, which
// kelvo serve sets for the bridge it starts, else $KELVO_HOME/run/kelvo.sock).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { serviceSocket } from './home-sockets.js';
import { parseLevel } from './log.js';

export const MAX_SETTINGS_BYTES = 1 << 20;
export const LOCAL_AUTH_VALUES = ['auto', 'required', 'off'];

export class SettingsError extends Error {}

export function kelvoHome(env = process.env) {
  if (env.KELVO_HOME) return env.KELVO_HOME;
  return path.join(env.HOME || os.homedir() || '.', '.kelvo');
}

function readFile(file) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch (error) {
    if (error.code === 'ENOENT') return {};
    throw new SettingsError(`${file}: cannot be read (${error.code})`);
  }
  if (!stat.isFile()) throw new SettingsError(`${file}: is not a regular file`);
  if (stat.size > MAX_SETTINGS_BYTES) throw new SettingsError(`${file}: is larger than 1 MiB`);
  let document;
  try {
    document = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    // The parser's message quotes the text around the error, where a key may sit.
    throw new SettingsError(`${file}: is not valid JSON`);
  }
  if (document === null || typeof document !== 'object' || Array.isArray(document)) {
    throw new SettingsError(`${file}: must hold a JSON object`);
  }
  return document;
}

function kindOf(value) {
  if (typeof value === 'string') return 'a text';
  if (Array.isArray(value)) return 'a list';
  if (value === null) return 'null';
  return typeof value === 'object' ? 'an object' : typeof value === 'boolean' ? 'a boolean' : 'a number';
}

export function readSettings(env = process.env) {
  const home = kelvoHome(env);
  const file = path.join(home, 'config.json');
  const document = readFile(file);
  const fail = (name, fromEnv, problem) => {
    throw new SettingsError(fromEnv ? `environment variable ${name}: ${problem}` : `${file}: setting ${name} ${problem}`);
  };
  const pick = (name, fallback) => {
    if (env[name] !== undefined) return { value: env[name].trim(), fromEnv: true };
    if (Object.hasOwn(document, name)) return { value: document[name], fromEnv: false };
    return { value: fallback, fromEnv: false };
  };
  const text = (name, fallback) => {
    const { value, fromEnv } = pick(name, fallback);
    if (typeof value !== 'string') fail(name, fromEnv, `must be a text, got ${kindOf(value)}`);
    return value;
  };

  const port = pick('SERVER_PORT', 8000);
  const portNumber = port.fromEnv && /^\d+$/.test(port.value) ? Number(port.value) : port.value;
  if (!Number.isInteger(portNumber) || portNumber < 1 || portNumber > 65535) {
    fail('SERVER_PORT', port.fromEnv, `must be an integer from 1 to 65535, got ${JSON.stringify(port.value)}`);
  }
  const levelName = text('LOG_LEVEL', 'INFO');
  const level = parseLevel(levelName);
  if (!level) fail('LOG_LEVEL', env.LOG_LEVEL !== undefined, `must be DEBUG, INFO, SUCCESS, WARNING or ERROR, got "${levelName}"`);
  const localAuth = text('LOCAL_AUTH', 'auto');
  if (!LOCAL_AUTH_VALUES.includes(localAuth)) fail('LOCAL_AUTH', env.LOCAL_AUTH !== undefined, `must be auto, required or off, got ${JSON.stringify(localAuth.slice(0, 40))}`);

  return {
    KELVO_HOME: home,
    MASTER_NUMBER: text('MASTER_NUMBER', ''),
    SERVER_HOST: text('SERVER_HOST', '127.0.0.1'),
    SERVER_PORT: portNumber,
    LOG_LEVEL: level,
    LOCAL_AUTH: localAuth,
    serviceSocket: env.KELVO_SERVICE_SOCKET?.trim() || serviceSocket(home),
  };
}

// The digits of a number, as Kelvo's owner check keeps them.
export function digitsOf(text) {
  return String(text ?? '').replace(/\D/gu, '');
}
