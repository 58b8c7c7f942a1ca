// Small helpers of the bridge's tests: temporary homes, a logger that keeps
// its lines, a fake `kelvo serve` on loopback that records what it was sent,
// and waiting for a condition without a fixed sleep.
import fs from 'node:fs';
import http from 'node:http';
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
export async function fakeKelvo(t, respond = () => ({ status: 200, body: { status: 'received' } })) {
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
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.port = server.address().port;
  fake.close = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  t?.after(() => fake.close());
  return fake;
}

// Texts and senders Kelvo was sent, in order.
export const textsOf = (requests) => requests.filter((r) => r.path === '/whatsapp/incoming/text').map((r) => JSON.parse(r.body));
