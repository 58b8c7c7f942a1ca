// The end-to-end world: the built `kelvo serve` (KELVO_BINARY) with its own
// KELVO_HOME, a fake model on loopback, and the bridge as a process on a
// fake socket (bridge-on-fake-socket.js) with a linked session in that home.
// The two talk over the home's Unix sockets (run/kelvo.sock, run/bridge.sock).
// Everything is a child process ended by its PID; a squatter is a listener
// of this process that records what reaches it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { BRIDGE_PORT } from '../../src/server.js';
import { tempHome, until } from './helpers.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const OWNER = '15550001111';

async function freePort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const VISION_MODEL = 'meta-llama/llama-4-scout-17b-16e-instruct';
export const DESCRIPTION = 'A receipt from Café Zürich, total 12.50 EUR.';

const completion = (content) => JSON.stringify({ id: 'x', object: 'chat.completion', choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content } }] });

// Answers every router request "Echo: " + the last user message, every
// transcription "Transcript of " + the uploaded bytes, and every picture
// with DESCRIPTION; `pictures` keeps each picture's data URL.
async function fakeModel(t) {
  const asked = [];
  const pictures = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (req.url.endsWith('/audio/transcriptions')) {
        const text = body.toString('latin1');
        const audio = /\r\n\r\n([^\r]*)\r\n--/.exec(text.slice(text.indexOf('name="file"')))?.[1] ?? '';
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end(`Transcript of ${audio}`);
        return;
      }
      const request = JSON.parse(body);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      if (request.model === VISION_MODEL) {
        pictures.push(request.messages[0].content.find((part) => part.type === 'image_url').image_url.url);
        res.end(completion(DESCRIPTION));
        return;
      }
      const last = request.messages.filter((m) => m.role === 'user').at(-1)?.content ?? '';
      asked.push(last);
      res.end(completion(JSON.stringify({ thought: 'chat', module: null, response: `Echo: ${last}` })));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  }));
  return { asked, pictures, url: `http://127.0.0.1:${server.address().port}/v1` };
}

// A child whose output lines are kept; `lines` grows as they come.
function child(command, args, env, name) {
  const proc = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const record = { proc, out: [], err: [], name, exited: new Promise((resolve) => proc.on('exit', (code, signal) => resolve(code ?? signal))) };
  readline.createInterface({ input: proc.stdout }).on('line', (line) => record.out.push(line));
  readline.createInterface({ input: proc.stderr }).on('line', (line) => record.err.push(line));
  return record;
}

// A listener on 127.0.0.1:`port` that answers everything as `answer`, keeping the requests.
async function squatter(t, port, answer) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    req.resume();
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(answer));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const close = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  t.after(close);
  return { requests, close };
}

// `master`: MASTER_NUMBER as the owner writes it.
export async function world(t, { master = `+${OWNER}` } = {}) {
  if (!process.env.KELVO_BINARY) throw new Error('KELVO_BINARY must name the built kelvo (ctest sets it)');
  const home = tempHome(t);
  const model = await fakeModel(t);
  const port = await freePort();
  const session = path.join(home, 'bridge', 'session');
  fs.mkdirSync(session, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(session, 'creds.json'), JSON.stringify({ me: { id: '15550009999:4@s.whatsapp.net' }, registered: true }));
  fs.writeFileSync(path.join(session, 'linked.json'), JSON.stringify({ number: '15550009999', linked_at: new Date(Date.now() - 60_000).toISOString() }));
  const env = {
    PATH: process.env.PATH, HOME: home, KELVO_HOME: home, TMPDIR: home, MASTER_NUMBER: master,
    GROQ_API_KEYS: 'gsk_e2e_bridge_key_0001', GROQ_BASE_URL: model.url, SERVER_PORT: String(port), LOG_LEVEL: 'DEBUG', TIMEZONE: 'UTC',
  };
  const children = new Set();
  t.after(async () => {
    for (const c of children) if (c.proc.exitCode === null && c.proc.signalCode === null) c.proc.kill('SIGKILL');
  });
  const w = {
    home, model, port, service: undefined, bridge: undefined,
    async startService() {
      const service = child(process.env.KELVO_BINARY, ['serve', '--no-bridge'], env, 'kelvo serve');
      children.add(service);
      await until(() => service.err.some((line) => line.includes(`Listening on http://127.0.0.1:${port}`)), 15_000, 'kelvo serve to listen');
      w.service = service;
    },
    async stopService() {
      w.service.proc.kill('SIGTERM');
      await w.service.exited;
    },
    async startBridge() {
      const bridge = child(process.execPath, [path.join(HERE, 'bridge-on-fake-socket.js')], env, 'bridge');
      children.add(bridge);
      await until(() => bridge.err.some((line) => line.includes('Connected to WhatsApp as +15550009999')), 15_000, 'the bridge to connect');
      w.bridge = bridge;
    },
    async killBridge() {
      w.bridge.proc.kill('SIGKILL');
      await w.bridge.exited;
    },
    deliver(messages, type = 'notify') { w.bridge.proc.stdin.write(`${JSON.stringify({ upsert: messages, type })}\n`); },
    calls(name) { return w.bridge.out.map((line) => JSON.parse(line)).filter((record) => record.call === name); },
    sentTexts() { return w.calls('sendMessage').map((call) => call.text); },
    spooled() {
      const dir = path.join(home, 'bridge', 'spool');
      return fs.existsSync(dir) ? fs.readdirSync(dir).filter((name) => name.endsWith('.json')).length : 0;
    },
    // Squatters on kelvo serve's TCP port and on the bridge's, answering as each would.
    squatOnService() { return squatter(t, port, { status: 'received' }); },
    squatOnBridge() { return squatter(t, BRIDGE_PORT, { status: 'sent', id: 'SQUAT' }); },
    logs() { return `--- service\n${w.service?.err.join('\n')}\n--- bridge\n${w.bridge?.err.join('\n')}`; },
    // until(), failing with both programs' logs when it times out.
    async until(done, ms, what) {
      await until(done, ms, what).catch((error) => assert.fail(`${error.message}\n${w.logs()}`));
    },
  };
  return w;
}

export function text(id, message, from = OWNER) {
  return { key: { remoteJid: `${from}@s.whatsapp.net`, fromMe: false, id }, messageTimestamp: Math.floor(Date.now() / 1000), message: { conversation: message } };
}
