// The time a picture adds through the linked-device bridge and the built
// `kelvo serve`, less the model's own time, and the memory a picture holds in
// kelvo serve while it is in flight.
// - The bridge runs in this process on a fake socket (its real code: the
//   owner check, the spool, the post over run/kelvo.sock, /send and
//   /presence on run/bridge.sock); kelvo serve (KELVO_BINARY, default
//   build/kelvo) runs as a child, with its media reader; the fake model runs
//   in this process and answers at once. The time it takes for each request
//   (from the request's last byte to its answer's) is the model's time, and
//   is taken off.
// - PICTURE_BENCH_PICTURES (1,000) PNG pictures of 300 KiB (noise, so no
//   compression helps), with a caption, one after the other: each from the
//   socket's event until Kelvo's "received" (the bridge marks the message
//   read: the spool, the route, the reader child, the description), and
//   until the reply reaches the library (then the inbox, the run with its
//   router request, the reply through the bridge).
// - Memory: kelvo serve's resident size while pictures posted at once wait
//   on a model that holds its answers (4 at the model, the rest queued for
//   a handler thread), less its size before, per picture.
// Run in a private network namespace (the bridge also listens on 127.0.0.1:45051):
//   unshare -n sh -c 'ip link set lo up && node bench/picture_bench.mjs'
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import * as commands from '../bridge/src/commands.js';
import { Logger } from '../bridge/src/log.js';
import { readSettings } from '../bridge/src/settings.js';
import { FakeSocket } from '../bridge/test/support/fake-socket.js';

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const KELVO = process.env.KELVO_BINARY ?? path.join(ROOT, 'build', 'kelvo');
const PICTURES = Number(process.env.PICTURE_BENCH_PICTURES ?? 1000);
const OWNER = '15550001111';
const VISION_MODEL = 'meta-llama/llama-4-scout-17b-16e-instruct';
const WAIT_LIMIT_MS = 60_000;

// A grey PNG of noise: `width` x `height` bytes of pixels, stored as they are.
function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}
function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
function noisePng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // grey
  const rows = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) crypto.randomFillSync(rows, y * (width + 1) + 1, width); // filter byte 0, then noise
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(rows, { level: 1 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const PICTURE = noisePng(553, 555);
const percentile = (samples, p) => {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};
const ms = (value) => `${value.toFixed(2)} ms`;
const line = (samples) => `p50 ${ms(percentile(samples, 0.5))}  p99 ${ms(percentile(samples, 0.99))}`;
const until = async (done, what) => {
  const start = Date.now();
  while (!done()) {
    if (Date.now() - start > WAIT_LIMIT_MS) throw new Error(`no ${what} within ${WAIT_LIMIT_MS / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
};

// The fake model: every request answered at once (pictures with a short
// description, the router with a short reply); `spent` adds up its own time;
// `holdPictures` keeps the answers to pictures until `release()`.
function fakeModel() {
  const model = { spent: 0, pictures: 0, held: [], holdPictures: false };
  model.release = () => {
    for (const answer of model.held.splice(0)) answer();
  };
  const completion = (content) => JSON.stringify({ id: 'x', object: 'chat.completion', choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content } }] });
  model.server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (data) => chunks.push(data));
    req.on('end', () => {
      const start = process.hrtime.bigint();
      const request = JSON.parse(Buffer.concat(chunks));
      const vision = request.model === VISION_MODEL;
      const body = vision ? completion('A receipt from a café, total 12.50 EUR.') : completion(JSON.stringify({ thought: 'chat', module: null, response: 'Noted, Boss.' }));
      const answer = () => {
        res.on('finish', () => { model.spent += Number(process.hrtime.bigint() - start) / 1e6; });
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
        res.end(body);
      };
      if (vision) model.pictures += 1;
      if (vision && model.holdPictures) model.held.push(answer);
      else answer();
    });
  });
  model.server.keepAliveTimeout = 60_000;
  return new Promise((resolve) => model.server.listen(0, '127.0.0.1', () => resolve(model)));
}

// A home linked to a device, so kelvo serve calls the bridge on run/bridge.sock.
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvo-picture-bench-'));
  const session = path.join(home, 'bridge', 'session');
  fs.mkdirSync(session, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(session, 'creds.json'), JSON.stringify({ me: { id: '15550009999:4@s.whatsapp.net' }, registered: true }));
  fs.writeFileSync(path.join(session, 'linked.json'), JSON.stringify({ number: '15550009999', linked_at: new Date(Date.now() - 60_000).toISOString() }));
  return home;
}

function startService(env) {
  const proc = spawn(KELVO, ['serve', '--no-bridge'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  // Kept until it listens (its default level, INFO, as it runs for an owner), then only read.
  proc.stderr.on('data', (data) => { if (!err.includes('Listening on http://')) err += data; });
  // Never left behind, however this ends.
  process.on('exit', () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); });
  const listening = until(() => err.includes('Listening on http://'), 'kelvo serve listening').catch((error) => {
    throw new Error(`${error.message}\n${err}`);
  });
  return listening.then(() => ({ proc }));
}

const rssKib = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// `count` pictures posted at once straight to kelvo serve's socket, held at the model.
async function heldPerPicture(model, service, socketPath, count) {
  model.holdPictures = true;
  const before = rssKib(service.proc.pid);
  const agent = new http.Agent({ keepAlive: false, maxSockets: count });
  let sent = 0;
  const answers = [];
  for (let n = 0; n < count; n++) {
    answers.push(new Promise((resolve) => {
      const req = http.request({
        socketPath, path: '/whatsapp/incoming/image', method: 'POST', agent,
        headers: { Host: 'localhost', 'Content-Type': 'image/png', 'X-Sender': OWNER, 'X-Message-Id': `HELD${count}-${n}`, 'Content-Length': PICTURE.length },
      }, (res) => { res.resume(); res.on('end', resolve); });
      req.on('error', resolve);
      req.end(PICTURE, () => { sent += 1; });
    }));
  }
  const atModel = Math.min(count, 4);
  const picturesBefore = model.pictures;
  await until(() => sent === count && model.pictures - picturesBefore === atModel, 'pictures at the model');
  await new Promise((resolve) => setTimeout(resolve, 500)); // the queued bodies read whole
  const held = rssKib(service.proc.pid) - before;
  model.holdPictures = false;
  model.release();
  await until(() => model.pictures - picturesBefore === count, 'every picture described');
  model.release();
  await Promise.all(answers);
  agent.destroy();
  return `${(held / count).toFixed(0)} KiB per picture (${count} at once: ${atModel} at the model, ${count - atModel} queued; RSS ${before} KiB before, ${before + held} KiB with them)`;
}

const model = await fakeModel();
const home = makeHome();
const env = {
  PATH: process.env.PATH, HOME: home, KELVO_HOME: home, TMPDIR: home, MASTER_NUMBER: `+${OWNER}`,
  GROQ_API_KEYS: 'gsk_bench_key_000000001', GROQ_BASE_URL: `http://127.0.0.1:${model.server.address().port}/v1`,
  SERVER_PORT: '18931', LOG_LEVEL: 'INFO', TIMEZONE: 'UTC',
};
Object.assign(process.env, env);
const service = await startService(env);

// The bridge, in this process, on a fake socket that notes when it is called.
const reads = [];
const replies = [];
class TimedSocket extends FakeSocket {
  async readMessages(keys) {
    reads.push(process.hrtime.bigint());
    return super.readMessages(keys);
  }
  async sendMessage(jid, content) {
    replies.push(process.hrtime.bigint());
    return super.sendMessage(jid, content);
  }
}
let sock;
const settings = readSettings();
const bridgeRun = commands.run({
  settings, logger: new Logger({ level: 'ERROR' }),
  makeSocket: ({ state }) => {
    sock = new TimedSocket({ state, me: state.creds.me?.id });
    setImmediate(() => sock.open());
    return sock;
  },
  download: async () => PICTURE,
});
await until(() => sock?.user && fs.existsSync(path.join(home, 'run', 'bridge.sock')), 'the bridge');
await new Promise((resolve) => setTimeout(resolve, 200));

const memory = await heldPerPicture(model, service, settings.serviceSocket, 4);
const memoryQueued = await heldPerPicture(model, service, settings.serviceSocket, 64);
await until(() => replies.length === 4 + 64, 'the replies to the pictures posted at once');
replies.length = 0;

const toReceived = [];
const toReply = [];
const modelTimes = [];
for (let n = 0; n < PICTURES; n++) {
  const spentBefore = model.spent;
  const start = process.hrtime.bigint();
  sock.upsert([{
    key: { remoteJid: `${OWNER}@s.whatsapp.net`, fromMe: false, id: `BENCHPIC${n}` }, messageTimestamp: Math.floor(Date.now() / 1000),
    message: { imageMessage: { mimetype: 'image/png', caption: `Receipt ${n}, café — 12,50 €`, fileLength: PICTURE.length, url: 'https://mmg.example/p' } },
  }], 'notify');
  await until(() => reads.length === n + 1, 'the read receipt');
  const visionSpent = model.spent - spentBefore;
  await until(() => replies.length === n + 1, 'the reply');
  const spent = model.spent - spentBefore;
  toReceived.push(Number(reads[n] - start) / 1e6 - visionSpent);
  toReply.push(Number(replies[n] - start) / 1e6 - spent);
  modelTimes.push(spent);
}

process.kill(process.pid, 'SIGTERM'); // the bridge stops as on a signal
await bridgeRun;
service.proc.kill('SIGTERM');
await new Promise((resolve) => service.proc.on('exit', resolve));
model.server.close();
model.server.closeAllConnections();
fs.rmSync(home, { recursive: true, force: true });

console.log(`${PICTURES} pictures of ${(PICTURE.length / 1024).toFixed(0)} KiB (PNG) with a caption, one at a time, through the linked-device bridge and kelvo serve:`);
console.log(`  to Kelvo's "received", less the model's time:           ${line(toReceived)}`);
console.log(`  to the reply at the library, less the model's time:     ${line(toReply)}`);
console.log(`  the model's own time (description and router request): ${line(modelTimes)}`);
console.log(`memory kelvo serve holds per picture in flight: ${memory}`);
console.log(`                                                ${memoryQueued}`);
