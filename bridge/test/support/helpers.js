// Small helpers of the bridge's tests: temporary homes, a logger that keeps
// its lines, a fake `kelvo serve` on a Unix socket (or loopback TCP) that
// records what it was sent, a raw HTTP exchange for the heads no client
// sends, and waiting for a condition without a fixed sleep.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { Logger } from '../../src/log.js';

export function tempHome(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-bridge-test-'));
  t?.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function captureLogger(level = 'DEBUG') {
  const lines = [];
  const logger = new Logger({ level, write: (line) => lines.push(line), colour: false });
  logger.lines = lines;
  logger.has = (level_, text) => lines.some((line) => line.includes(`| ${level_.padEnd(8)} |`) && line.includes(text));
  return logger;
}

// Resolves once `check()` is true; polls on timers, rejects after `limitMs`.
export async function until(check, limitMs = 10_000, what = 'the condition') {
  const deadline = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// A fake Kelvo: records each request ({path, headers, body}) and answers
// with `respond(request)` => {status, body} (default 200 "received").
// Listens on the Unix socket `socketPath` when given, else on loopback TCP
// (`port`, any free one by default).
export async function fakeKelvo(t, respond = () => ({ status: 200, body: { status: 'received' } }), { socketPath, port = 0 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const request = { path: req.url, headers: req.headers, body: Buffer.concat(chunks) };
      requests.push(request);
      const { status, body } = fake.respond(request);
      const text = JSON.stringify(body);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
  });
  const fake = { requests, respond, server };
  await new Promise((resolve) => (socketPath ? server.listen(socketPath, resolve) : server.listen(port, '127.0.0.1', resolve)));
  fake.port = socketPath ? undefined : server.address().port;
  fake.socketPath = socketPath;
  fake.close = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  t?.after(() => fake.close());
  return fake;
}

// Texts and senders Kelvo was sent, in order.
export const textsOf = (requests) => requests.filter((r) => r.path === '/whatsapp/incoming/text').map((r) => JSON.parse(r.body));

// One HTTP exchange of the bytes `head` (and `body`) as written, on TCP
// `target` (a port) or a Unix socket (a path); lines may end in "\n" alone.
// Resolves with { status, headers, body } once the answer is whole (the
// body parsed as JSON when it is), or { status: 'closed' } when the
// connection ended without one.
export function rawRequest(target, head, body = '') {
  return new Promise((resolve) => {
    const socket = typeof target === 'number' ? net.connect(target, '127.0.0.1') : net.connect(target);
    let received = Buffer.alloc(0);
    const answer = () => {
      const text = received.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return undefined;
      const lines = text.slice(0, end).split('\r\n');
      const status = /^HTTP\/1\.1 (\d{3})/.exec(lines[0])?.[1];
      const headers = Object.fromEntries(lines.slice(1).map((line) => [line.slice(0, line.indexOf(':')).toLowerCase(), line.slice(line.indexOf(':') + 1).trim()]));
      const payload = received.subarray(end + 4);
      if (!status || payload.length < Number(headers['content-length'] ?? 0)) return undefined;
      let parsed = payload.toString('utf8');
      try {
        parsed = JSON.parse(parsed);
      } catch {
        // Not JSON: kept as text.
      }
      return { status: Number(status), headers, body: parsed };
    };
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      const whole = answer();
      if (whole) {
        socket.destroy();
        resolve(whole);
      }
    });
    socket.on('close', () => resolve(answer() ?? { status: 'closed' }));
    socket.on('error', () => {});
    socket.write(head.replace(/\r?\n/g, '\r\n') + body);
  });
}

// One request with Node's http client on TCP `port` or the Unix socket
// `socketPath` (a body with "Transfer-Encoding: chunked" goes in chunks); resolves with { status, headers, body } (body parsed as JSON
// when it is), or { status: 'reset', error } when the connection failed.
export function httpRequest({ socketPath, port, path: route, method = 'POST', headers = {}, body }) {
  const payload = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const chunked = headers['Transfer-Encoding'] === 'chunked';
  return new Promise((resolve) => {
    const req = http.request({
      ...(socketPath ? { socketPath } : { host: '127.0.0.1', port }), path: route, method, agent: false,
      headers: { ...(payload ? { 'Content-Type': 'application/json', ...(chunked ? {} : { 'Content-Length': payload.length }) } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed;
        try {
          parsed = JSON.parse(text);
        } catch {
          parsed = text;
        }
        resolve({ status: res.statusCode, headers: res.headers, body: parsed });
      });
    });
    req.on('error', (error) => resolve({ status: 'reset', error }));
    req.end(payload);
  });
}
