// The bridge's four commands, each returning its exit status (0 done,
// 1 failed or cancelled, 2 bad input). The process that calls them holds the
// home's bridge lock (`kelvo bridge` takes it before starting Node), so no
// two of them work on one session at once.
import fs from 'node:fs';
import path from 'node:path';

import qrcode from 'qrcode-terminal';

import { isLinked, openAuthState, readCredentials } from './auth-state.js';
import { BridgeCore } from './core.js';
import { Delivery } from './delivery.js';
import { ensurePrivateDir, readJson, syncDir, writeAtomic } from './files.js';
import { KelvoClient } from './kelvo-client.js';
import { openKelvoSide, routesOf } from './kelvo-side.js';
import { DISCONNECT, LinkConnection, RunConnection, numberOfCreds, statusCodeOf } from './connection.js';
import { Owner } from './owner.js';
import { bridgePaths } from './paths.js';
import { BRIDGE_PORT } from './server.js';
import { digitsOf } from './settings.js';
import { Spool } from './spool.js';

export const LOGOUT_TIMEOUT_MS = 30_000;

// Ends `stop` on SIGINT or SIGTERM; returns the function that removes the handlers.
function onStopSignal(stop) {
  const handler = (signal) => stop(signal);
  process.on('SIGINT', handler);
  process.on('SIGTERM', handler);
  return () => {
    process.off('SIGINT', handler);
    process.off('SIGTERM', handler);
  };
}

function linkedRecord(paths) {
  try {
    return readJson(paths.linked) ?? {};
  } catch {
    return {};
  }
}

function age(since, now = Date.now()) {
  const seconds = Math.max(0, Math.floor((now - Date.parse(since)) / 1000));
  if (!Number.isFinite(seconds)) return 'unknown';
  if (seconds < 120) return `${seconds} s`;
  if (seconds < 7200) return `${Math.floor(seconds / 60)} min`;
  if (seconds < 172_800) return `${Math.floor(seconds / 3600)} h`;
  return `${Math.floor(seconds / 86_400)} days`;
}

// kelvo bridge link [--pair-code +NUMBER]. `reachLimitMs` is for tests.
export async function link({ settings, logger, makeSocket, pairNumber, out, reachLimitMs }) {
  const paths = bridgePaths(settings.KELVO_HOME);
  ensurePrivateDir(paths.root);
  const creds = readCredentials(paths.session);
  if (isLinked(creds)) {
    const number = numberOfCreds(creds);
    out(`This home is already linked to +${number}. To link another number, run \`kelvo bridge logout\` first.`);
    return 1;
  }
  // A link that was cut short, or a session that never got credentials.
  fs.rmSync(paths.linking, { recursive: true, force: true });
  fs.rmSync(paths.session, { recursive: true, force: true });
  const auth = openAuthState(paths.linking);
  let cancelled = false;
  const connection = new LinkConnection({
    makeSocket, auth, logger, pairNumber, reachLimitMs, onState: statusWriter(paths, 'link'),
    show: {
      qr: (qr) => {
        out('On the phone of the number to link (not the owner\'s): WhatsApp > Settings > Linked devices > Link a device, then scan:');
        qrcode.generate(qr, { small: true }, (text) => out(text));
      },
      pairingCode: (code) => {
        const shown = code.length === 8 ? `${code.slice(0, 4)}-${code.slice(4)}` : code;
        out(`On the phone of +${pairNumber}: WhatsApp > Settings > Linked devices > Link a device > Link with phone number instead, and type: ${shown}`);
      },
      expired: () => out('The code expired; here is a new one.'),
    },
  });
  const removeHandlers = onStopSignal(() => {
    cancelled = true;
    connection.stop();
  });
  let number;
  try {
    number = await connection.run();
  } finally {
    removeHandlers();
    fs.rmSync(paths.status, { force: true });
  }
  if (cancelled || !number) {
    fs.rmSync(paths.linking, { recursive: true, force: true });
    if (cancelled) out('Cancelled; nothing was saved.');
    return 1;
  }
  writeAtomic(path.join(paths.linking, path.basename(paths.linked)), JSON.stringify({ number, linked_at: new Date().toISOString() }));
  fs.renameSync(paths.linking, paths.session);
  syncDir(paths.root);
  out(`Linked +${number}. Kelvo's owner can now write to this number; start everything with \`make run\` (or \`kelvo bridge run\` beside \`kelvo serve --no-bridge\`).`);
  return 0;
}

// status.json: {"pid", "command" ("run" or "link"), "state", "reached"
// (WhatsApp, since the process started), "problem" (why the last try
// failed), "number", "since"}.
function statusWriter(paths, command, number) {
  return (state, { reached, problem } = {}) => {
    const record = { pid: process.pid, command, state, reached, problem, number, since: new Date().toISOString() };
    try {
      writeAtomic(paths.status, JSON.stringify(record), { sync: false });
    } catch {
      // The status file is for `kelvo bridge status`; the bridge goes on without it.
    }
  };
}

// kelvo bridge run. `port` and `retry` are for tests.
export async function run({ settings, logger, makeSocket, download, port = BRIDGE_PORT, retry }) {
  const paths = bridgePaths(settings.KELVO_HOME);
  ensurePrivateDir(paths.root);
  const creds = readCredentials(paths.session);
  if (!isLinked(creds)) {
    logger.error('No WhatsApp number is linked to this home: run `kelvo bridge link` first');
    return 1;
  }
  const linked = linkedRecord(paths);
  const number = numberOfCreds(creds);
  const spool = new Spool(paths.spool, { logger });
  const client = new KelvoClient({ socketPath: settings.serviceSocket });
  const owner = new Owner({ masterDigits: digitsOf(settings.MASTER_NUMBER), file: paths.owner, logger });
  const core = new BridgeCore({
    owner, spool, download, logger,
    linkedAtSeconds: linked.linked_at ? Math.floor(Date.parse(linked.linked_at) / 1000) : 0,
  });
  const delivery = new Delivery({ spool, client, logger, retry, onDelivered: (entry, reply) => core.onDelivered(entry, reply) });
  core.delivery = delivery;
  core.dropStrangersWaiting();
  if (!owner.digits) logger.warning('MASTER_NUMBER holds no digit, so the bridge carries no message and Kelvo refuses every sender; run `kelvo onboard` to set it');

  let kelvoSide;
  try {
    kelvoSide = await openKelvoSide({ settings, logger, port, routes: routesOf(core) });
  } catch (error) {
    logger.error(`The bridge cannot start: ${error.message}`);
    client.close();
    return 1;
  }
  logger.info(`Bridge listening on ${kelvoSide.where}; messages go to Kelvo at ${settings.serviceSocket}`);
  if (spool.size > 0) logger.info(`${spool.size} message(s) from before are waiting for Kelvo`);
  const delivering = delivery.start();

  const connection = new RunConnection({ makeSocket, auth: openAuthState(paths.session), logger, core, onState: statusWriter(paths, 'run', number) });
  const removeHandlers = onStopSignal((signal) => {
    logger.info(`Received ${signal}; stopping the bridge`);
    connection.stop();
  });
  const reason = await connection.run();
  removeHandlers();
  await kelvoSide.close();
  const stopping = delivery.stop();
  client.close(); // ends a post under way; its entry stays for the next start
  await stopping;
  await delivering;
  if (reason === 'logged_out') fs.rmSync(paths.session, { recursive: true, force: true });
  logger.info(`Bridge stopped${spool.size > 0 ? `; ${spool.size} message(s) wait in the spool for the next start` : ''}`);
  return reason === 'stopped' ? 0 : 1;
}

// A state of status.json as `kelvo bridge status` says it: never "connecting"
// alone for a bridge that has not reached WhatsApp since it started.
function stateInWords({ state, reached, problem }) {
  const unreached = reached === false;
  switch (state) {
    case 'connected': return 'connected to WhatsApp';
    case 'connecting': return unreached ? 'connecting (WhatsApp not reached yet)' : 'connecting to WhatsApp';
    case 'unreachable':
      return `cannot reach WhatsApp${problem ? ` (${problem})` : ''}: check this machine's internet connection; trying again`;
    case 'disconnected': return 'not connected to WhatsApp (reconnecting)';
    case 'waiting_for_phone': return 'waiting for the phone to link (the code is on the screen of `kelvo bridge link`)';
    default: return state;
  }
}

// What the process holding the lock wrote of itself, if anything.
function holderRecord(paths, runningPid) {
  if (!runningPid) return {};
  try {
    const record = readJson(paths.status) ?? {};
    return record.pid === runningPid ? record : {};
  } catch {
    return {};
  }
}

// kelvo bridge status. `runningPid`: the process holding the lock, if any;
// `health`: the lines on the channel's health that kelvo gives, printed last.
export function status({ settings, runningPid, out, now = Date.now(), health = [] }) {
  const paths = bridgePaths(settings.KELVO_HOME);
  const creds = readCredentials(paths.session);
  const holder = holderRecord(paths, runningPid);
  if (holder.command === 'link') {
    // The process holding the home is a link under way, not a bridge.
    out(`Linked: no; \`kelvo bridge link\` is under way (PID ${runningPid}): ${stateInWords(holder)}`);
    out('Running: no');
  } else {
    if (!isLinked(creds)) {
      out('Linked: no (run `kelvo bridge link`)');
    } else {
      const linked = linkedRecord(paths);
      const number = numberOfCreds(creds);
      const since = linked.linked_at ? `, linked ${age(linked.linked_at, now)} ago (${linked.linked_at})` : '';
      out(`Linked: yes, +${number}${since}`);
    }
    if (!runningPid) out('Running: no');
    else out(`Running: yes (PID ${runningPid})${holder.state ? `, ${stateInWords(holder)}` : ''}`);
  }
  const waiting = fs.existsSync(paths.spool) ? fs.readdirSync(paths.spool).filter((name) => name.endsWith('.json')).length : 0;
  if (waiting > 0) out(`Waiting for Kelvo: ${waiting} message(s)`);
  for (const line of health) out(line);
  return 0;
}

// kelvo bridge logout: unlinks the device on WhatsApp's side when it can be
// reached, and removes the session whatever happens.
export async function logout({ settings, logger, makeSocket, out, timeoutMs = LOGOUT_TIMEOUT_MS }) {
  const paths = bridgePaths(settings.KELVO_HOME);
  const creds = readCredentials(paths.session);
  if (!isLinked(creds)) {
    fs.rmSync(paths.session, { recursive: true, force: true });
    out('No WhatsApp number is linked to this home; nothing to do.');
    return 0;
  }
  const number = numberOfCreds(creds);
  const auth = openAuthState(paths.session);
  const sock = makeSocket({ state: auth.state });
  const unlinked = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), timeoutMs);
    const finish = (result) => {
      clearTimeout(timer);
      resolve(result);
    };
    sock.ev.on('connection.update', ({ connection, lastDisconnect }) => {
      if (connection === 'open') sock.logout().then(() => finish(true), () => finish(false));
      // The library closes with 401 as it logs out; so does a device WhatsApp already removed.
      if (connection === 'close') finish(statusCodeOf(lastDisconnect) === DISCONNECT.loggedOut);
    });
  });
  try {
    sock.end(undefined);
  } catch {
    // Already closed by the logout.
  }
  fs.rmSync(paths.session, { recursive: true, force: true });
  fs.rmSync(paths.status, { force: true });
  syncDir(paths.root);
  if (unlinked) {
    out(`Unlinked +${number}; its session is removed.`);
  } else {
    logger.warning('WhatsApp could not be reached to unlink the device');
    out(`The session of +${number} is removed here. WhatsApp could not be reached: on that phone, remove the device under Settings > Linked devices.`);
  }
  return 0;
}
