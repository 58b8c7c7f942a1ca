// The WhatsApp bridge's own added time per message, each way, and its memory:
// - incoming: a message event on the socket until Kelvo's webhook answer is
//   back (the owner check, spool write with fsync, the POST over Kelvo's Unix
//   socket, the spool removal), against a fake Kelvo in another process that
//   answers at once: texts, and pictures of 300 KiB with a caption (their
//   download stubbed: the bytes are at hand);
// - the memory a picture holds while it waits in the spool (its bytes are on
//   disk, read back only to be posted);
// - outgoing: a /send request on run/bridge.sock until the library's
//   sendMessage is called;
// - RSS of the real program idle (no WhatsApp to reach), and of this process
//   (the same code on a fake socket) after the load.
// Run in a private network namespace (it listens on 127.0.0.1:45051):
//   unshare -n sh -c 'ip link set lo up && node bench/bridge_bench.mjs'
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { BridgeCore } from '../bridge/src/core.js';
import { Delivery } from '../bridge/src/delivery.js';
import { KelvoClient } from '../bridge/src/kelvo-client.js';
import { Logger } from '../bridge/src/log.js';
import { closeServer, createServer, listenLocal } from '../bridge/src/server.js';
import { Spool } from '../bridge/src/spool.js';
import { FakeSocket } from '../bridge/test/support/fake-socket.js';

import v8 from 'node:v8';
import vm from 'node:vm';

const MESSAGES = Number(process.env.BRIDGE_BENCH_MESSAGES ?? 10_000);
const PICTURES = Number(process.env.BRIDGE_BENCH_PICTURES ?? 1000);
const PICTURE = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(300 * 1024 - 4, 0x5a)]);
const OWNER_CHAT = '15550001111@s.whatsapp.net';
const text = (n) => ({ key: { remoteJid: OWNER_CHAT, fromMe: false, id: `BENCH${n}` }, messageTimestamp: 1, message: { conversation: `message ${n}` } });
const picture = (n) => ({
  key: { remoteJid: OWNER_CHAT, fromMe: false, id: `BENCHPIC${n}` }, messageTimestamp: 1,
  message: { imageMessage: { mimetype: 'image/jpeg', caption: `Receipt ${n}, café — 12,50 €`, fileLength: PICTURE.length, url: 'https://mmg.example/p', mediaKey: 'a2V5' } },
});
const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-bridge-bench-'));
const logger = new Logger({ level: 'ERROR' });
const mib = (bytes) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

function percentiles(samples, what = 'messages') {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  return `p50 ${at(0.5).toFixed(3)} ms  p99 ${at(0.99).toFixed(3)} ms  (${sorted.length} ${what})`;
}

// A fake Kelvo that answers every webhook "received" at once, in a process of its own.
function fakeKelvo() {
  const socketPath = path.join(home, 'kelvo.sock');
  const source = `
    const http = require('node:http');
    const server = http.createServer((req, res) => { req.resume(); req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 23 }); res.end('{"status": "received"}\\n'); }); });
    server.keepAliveTimeout = 30000;
    server.listen(${JSON.stringify(socketPath)}, () => process.stdout.write('listening\\n'));`;
  const proc = spawn(process.execPath, ['-e', source], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve) => proc.stdout.once('data', () => resolve({ proc, socketPath })));
}

// `count` messages `make(n)` from the owner, one after the other, each timed until Kelvo answered it.
async function incoming(socketPath, { count, make, spoolName }) {
  const spool = new Spool(path.join(home, spoolName), { logger });
  const client = new KelvoClient({ socketPath });
  let delivered;
  const core = new BridgeCore({ ownerDigits: '15550001111', spool, logger, download: async () => PICTURE });
  const delivery = new Delivery({ spool, client, logger, onDelivered: () => delivered() });
  core.delivery = delivery;
  const sock = new FakeSocket();
  core.attach(sock);
  sock.open();
  delivery.start();
  const samples = [];
  for (let n = 0; n < count; n++) {
    const done = new Promise((resolve) => { delivered = resolve; });
    const start = process.hrtime.bigint();
    sock.upsert([make(n)]);
    await done;
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  await delivery.stop();
  client.close();
  core.detach();
  return samples;
}

// The memory that pictures waiting in the spool (Kelvo down) hold, per picture.
async function heldPerWaitingPicture(count = 100) {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const spool = new Spool(path.join(home, 'spool-waiting'), { logger });
  const core = new BridgeCore({ ownerDigits: '15550001111', spool, logger, download: async () => Buffer.from(PICTURE), delivery: { wake() {} } });
  const sock = new FakeSocket();
  core.attach(sock);
  sock.open();
  gc();
  const before = process.memoryUsage();
  for (let n = 0; n < count; n++) sock.upsert([picture(n)]);
  await core.settled();
  gc();
  const after = process.memoryUsage();
  core.detach();
  const held = (after.heapUsed + after.arrayBuffers - before.heapUsed - before.arrayBuffers) / count;
  return `${(held / 1024).toFixed(1)} KiB (${count} pictures of ${PICTURE.length / 1024} KiB waiting)`;
}

async function outgoing() {
  const core = new BridgeCore({ ownerDigits: '15550001111', spool: new Spool(path.join(home, 'spool-out'), { logger }), logger, delivery: { wake() {} } });
  let called;
  const sock = new FakeSocket({
    sendResult: async (jid, content) => {
      called(process.hrtime.bigint());
      return { key: { id: 'x' }, message: { conversation: content.text } };
    },
  });
  core.attach(sock);
  sock.open();
  const server = createServer({ '/send': (body) => core.handleSend(body) }, logger);
  const socketPath = path.join(home, 'bridge.sock');
  await listenLocal(server, socketPath);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const samples = [];
  for (let n = 0; n < MESSAGES; n++) {
    const body = JSON.stringify({ to: '15550001111@s.whatsapp.net', text: `Reply number ${n}, Boss.` });
    const reached = new Promise((resolve) => { called = resolve; });
    const start = process.hrtime.bigint();
    await new Promise((resolve, reject) => {
      const req = http.request({ socketPath, path: '/send', method: 'POST', agent,
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => { res.resume(); res.on('end', resolve); });
      req.on('error', reject);
      req.end(body);
    });
    samples.push(Number((await reached) - start) / 1e6);
  }
  agent.destroy();
  await closeServer(server);
  core.detach();
  return samples;
}

// The real program's resident memory once started and idle (WhatsApp unreachable).
async function idleRss() {
  const idleHome = path.join(home, 'idle');
  fs.mkdirSync(path.join(idleHome, 'bridge', 'session'), { recursive: true });
  fs.writeFileSync(path.join(idleHome, 'bridge', 'session', 'creds.json'), JSON.stringify({ me: { id: '15550009999:1@s.whatsapp.net' } }));
  const proc = spawn(process.execPath, [path.join(ROOT, 'bridge', 'src', 'main.js'), 'run'], {
    env: { ...process.env, KELVO_HOME: idleHome, LOG_LEVEL: 'ERROR' }, stdio: 'ignore',
  });
  await new Promise((resolve) => setTimeout(resolve, 5000));
  let rss = 'unknown (the program had stopped)';
  try {
    const status = fs.readFileSync(`/proc/${proc.pid}/status`, 'utf8');
    rss = mib(Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024);
  } catch {
    // Reported as unknown.
  }
  proc.kill('SIGTERM');
  return rss;
}

const kelvo = await fakeKelvo();
const rssIdle = await idleRss();
const inSamples = await incoming(kelvo.socketPath, { count: MESSAGES, make: text, spoolName: 'spool' });
const pictureSamples = await incoming(kelvo.socketPath, { count: PICTURES, make: picture, spoolName: 'spool-pictures' });
const waiting = await heldPerWaitingPicture();
const outSamples = await outgoing();
kelvo.proc.kill('SIGTERM');
console.log(`incoming (socket event to webhook answered): ${percentiles(inSamples)}`);
console.log(`incoming picture of 300 KiB, the same way:   ${percentiles(pictureSamples, 'pictures')}`);
console.log(`memory held per picture waiting in the spool: ${waiting}`);
console.log(`outgoing (/send to the library's call):      ${percentiles(outSamples)}`);
console.log(`RSS idle (the real program, not connected):  ${rssIdle}`);
console.log(`RSS loaded (this process after ${2 * MESSAGES} messages and ${PICTURES + 100} pictures): ${mib(process.memoryUsage().rss)}`);
fs.rmSync(home, { recursive: true, force: true });
