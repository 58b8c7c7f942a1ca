// Kelvo's side of the bridge: POST /send and POST /presence, JSON in and
// out, on two listeners with the same routes:
// - the home's Unix socket run/bridge.sock (0600, in its 0700 folder), where
//   Kelvo's own bridge client calls: the folder decides who connects;
// - TCP 127.0.0.1:45051 for tools of other makes, whose callers are checked
//   on the request's head first (local-callers.js).
// On both, a body is counted as it arrives and refused (413) beyond
// MAX_BODY_BYTES, a head must arrive within HEAD_DEADLINE_MS and a whole
// request within REQUEST_DEADLINE_MS, and at most MAX_CONNECTIONS are open,
// the longest idle making room for a newcomer (connection-guard.js). A wrong
// path is 404, a wrong method 405. Handlers come from the core and never
// throw here.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';

import { guardConnections } from './connection-guard.js';
import { FILE_MODE } from './files.js';
import { REFUSALS, Throttle } from './throttle.js';

export const BRIDGE_HOST = '127.0.0.1';
export const BRIDGE_PORT = 45051;
export const MAX_BODY_BYTES = 1024 * 1024;
export const MAX_CONNECTIONS = 256;
export const HEAD_DEADLINE_MS = 10_000;
export const REQUEST_DEADLINE_MS = 30_000;
// Node's fetch and http agents keep a connection only when the hint leaves them time.
export const KEEP_ALIVE_MS = 30_000;

function reply(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

// An answer after which the connection is closed (once the answer went out),
// so nothing more of it is read.
function refuse(res, { status, body, headers }) {
  reply(res, status, body, { ...headers, Connection: 'close' });
}

// routes: { '/send': (body, { headers }) => Promise<{ status, body }>, ... }
// callers: a LocalCallers for the TCP side; none for the Unix socket.
export function createServer(routes, logger, { callers, maxConnections = MAX_CONNECTIONS, headDeadlineMs = HEAD_DEADLINE_MS } = {}) {
  const server = http.createServer({
    headersTimeout: headDeadlineMs,
    requestTimeout: Math.max(REQUEST_DEADLINE_MS, headDeadlineMs),
    connectionsCheckingInterval: Math.min(1000, headDeadlineMs),
    requireHostHeader: false, // a missing Host is the callers' check, answered 403
  }, (req, res) => {
    const refusal = callers?.check(req);
    if (refusal) return refuse(res, refusal);
    const route = Object.hasOwn(routes, req.url) ? routes[req.url] : undefined;
    if (!route) return reply(res, 404, { error: 'no such path' });
    if (req.method !== 'POST') return reply(res, 405, { error: 'use POST' }, { Allow: 'POST' });
    if (Number(req.headers['content-length']) > MAX_BODY_BYTES) {
      return refuse(res, { status: 413, body: { error: `the body is over ${MAX_BODY_BYTES} bytes` } });
    }
    const chunks = [];
    let size = 0;
    let refused = false;
    req.on('data', (chunk) => {
      if (refused) return;
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        refused = true;
        chunks.length = 0;
        refuse(res, { status: 413, body: { error: `the body is over ${MAX_BODY_BYTES} bytes` } });
      } else {
        chunks.push(chunk);
      }
    });
    req.on('end', async () => {
      if (refused) return;
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        return reply(res, 400, { error: 'the body is not JSON' });
      }
      try {
        const { status, body: answer } = await route(body, { headers: req.headers });
        reply(res, status, answer);
      } catch (error) {
        logger.error(`A request to ${req.url} failed: ${error.message}`);
        reply(res, 500, { error: 'internal error' });
      }
    });
    req.on('error', () => {});
  });
  server.keepAliveTimeout = KEEP_ALIVE_MS;
  const full = new Throttle({
    logger, ...REFUSALS,
    leftOut: (count) => `${count} more connection(s) were closed at the cap and left out of the log`,
  });
  guardConnections(server, {
    maxConnections,
    onFull: () => full.log(`A new connection was closed: all ${maxConnections} connections have a request under way`),
  });
  return server;
}

function listening(server, target, where) {
  return new Promise((resolve, reject) => {
    const onError = (error) => {
      reject(new Error(error.code === 'EADDRINUSE' ? `${where} is in use` : `cannot listen on ${where}: ${error.message}`));
    };
    server.once('error', onError);
    server.listen(...target, () => {
      server.off('error', onError);
      resolve();
    });
  });
}

// Resolves once listening on TCP; rejects with a plain reason when the port is taken.
export function listen(server, port = BRIDGE_PORT, host = BRIDGE_HOST) {
  return listening(server, [port, host], `${host}:${port}`);
}

// Whether a process accepts connections on the Unix socket `file`.
function answers(file) {
  return new Promise((resolve) => {
    const probe = net.connect(file);
    probe.once('connect', () => {
      probe.destroy();
      resolve(true);
    });
    probe.once('error', () => resolve(false));
  });
}

// Listens on the Unix socket `file` (its folder already checked), mode 0600.
// A socket left by a process that died is replaced; one that a process
// still serves, or a file of another kind, is refused.
export async function listenLocal(server, file) {
  let stat;
  try {
    stat = fs.lstatSync(file);
  } catch (error) {
    if (error.code !== 'ENOENT') throw new Error(`${file} cannot be checked (${error.code})`);
  }
  if (stat && !stat.isSocket()) throw new Error(`${file} is not a socket: remove it`);
  if (stat && await answers(file)) throw new Error(`${file} is served by another process (a bridge or kelvo chat runs for this home)`);
  if (stat) fs.rmSync(file, { force: true });
  // The socket is bound within listen() itself, so the mask covers it alone.
  const umask = process.umask(0o177);
  let bound;
  try {
    bound = listening(server, [file], file);
  } finally {
    process.umask(umask);
  }
  await bound;
  fs.chmodSync(file, FILE_MODE);
}

export function closeServer(server) {
  return new Promise((resolve) => {
    if (!server.listening) return resolve();
    server.close(() => resolve());
    server.closeAllConnections();
  });
}
