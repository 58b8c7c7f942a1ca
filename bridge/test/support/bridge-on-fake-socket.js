// The bridge's `run` command as a process of its own, on a fake socket, for
// the end-to-end tests: each line on standard input is a JSON object
// {"upsert": [messages], "type"} given to the socket as the library would;
// each call the bridge makes on the socket is a JSON line on standard output
// ({"call": "sendMessage", "jid", "text"}, ...). A medium's bytes (a voice
// note, a picture, a document) are its url after "fake:", as text, or after
// "fake-base64:", decoded. FAKE_RETRY_MS sets the delivery's backoff.
import readline from 'node:readline';

import * as commands from '../../src/commands.js';
import { Logger } from '../../src/log.js';
import { readSettings } from '../../src/settings.js';
import { FakeSocket } from './fake-socket.js';

const settings = readSettings();
const logger = new Logger({ level: settings.LOG_LEVEL });
const report = (record) => process.stdout.write(`${JSON.stringify(record)}\n`);
let current;

class ReportingSocket extends FakeSocket {
  async sendMessage(jid, content) {
    report({ call: 'sendMessage', jid, text: content.text });
    return super.sendMessage(jid, content);
  }

  async sendPresenceUpdate(state, jid) {
    report({ call: 'sendPresenceUpdate', jid, state });
    return super.sendPresenceUpdate(state, jid);
  }

  async readMessages(keys) {
    report({ call: 'readMessages', ids: keys.map((key) => key.id) });
    return super.readMessages(keys);
  }
}

function fakeDownload(msg) {
  const m = msg.message;
  const media = m.audioMessage ?? m.imageMessage ?? m.documentMessage ?? m.documentWithCaptionMessage?.message?.documentMessage;
  const url = media.url;
  return url.startsWith('fake-base64:') ? Buffer.from(url.slice('fake-base64:'.length), 'base64') : Buffer.from(url.replace(/^fake:/, ''));
}

const makeSocket = ({ state }) => {
  current = new ReportingSocket({ state, me: state.creds.me?.id });
  setImmediate(() => current.open());
  return current;
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const { upsert, type } = JSON.parse(line);
  current?.upsert(upsert, type ?? 'notify');
});

const retryMs = Number(process.env.FAKE_RETRY_MS ?? 100);
const code = await commands.run({
  settings, logger, makeSocket,
  download: async (msg) => fakeDownload(msg),
  retry: { initialMs: retryMs, maxMs: retryMs * 4 },
});
process.exit(code);
