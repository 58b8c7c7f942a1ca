// The bridge's `run` command as a process of its own, on a fake socket, for
// the end-to-end tests: each line on standard input is a JSON object
// {"upsert": [messages], "type"} given to the socket as the library would;
// each call the bridge makes on the socket is a JSON line on standard output
// ({"call": "sendMessage", "jid", "text"}, ...). A voice note's bytes are its
// audioMessage.url after "fake:". FAKE_RETRY_MS sets the delivery's backoff.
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
  download: async (msg) => Buffer.from(msg.message.audioMessage.url.replace(/^fake:/, '')),
  retry: { initialMs: retryMs, maxMs: retryMs * 4 },
});
process.exit(code);
