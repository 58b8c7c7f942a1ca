// A stand-in for the library's socket: the same event names and calls the
// bridge uses, with every call recorded and the connection driven by the test.
import { EventEmitter } from 'node:events';

export class FakeSocket {
  constructor({ lidForPn = {}, pnForLid = {}, sendResult, me = '15550009999:7@s.whatsapp.net', state } = {}) {
    this.ev = new EventEmitter();
    this.ws = new EventEmitter(); // the library's WebSocket: 'open' once WhatsApp's server answered
    this.calls = { sendMessage: [], sendPresenceUpdate: [], readMessages: [], requestPairingCode: [], logout: 0 };
    this.sendResult = sendResult; // (jid, content) => Promise, to replace the default
    this.state = state;
    this.me = me;
    this.ended = false;
    this.signalRepository = {
      lidMapping: {
        getLIDForPN: async (pn) => lidForPn[pn] ?? null,
        getPNForLID: async (lid) => pnForLid[lid] ?? null,
      },
    };
    this.user = { id: me };
    this.updateMediaMessage = async (msg) => msg;
    this.serial = 0;
  }

  async sendMessage(jid, content) {
    this.calls.sendMessage.push({ jid, content });
    if (this.sendResult) return this.sendResult(jid, content);
    const id = `SENT${++this.serial}`;
    return { key: { remoteJid: jid, fromMe: true, id }, message: { extendedTextMessage: { text: content.text } } };
  }

  async sendPresenceUpdate(state, jid) { this.calls.sendPresenceUpdate.push({ state, jid }); }

  async readMessages(keys) { this.calls.readMessages.push(keys); }

  async requestPairingCode(digits) {
    this.calls.requestPairingCode.push(digits);
    return 'KELV0C0D';
  }

  async logout() {
    this.calls.logout++;
    this.close(401);
  }

  end() {
    if (!this.ended) this.close(undefined);
  }

  // What the library emits, driven by the test.
  qr(text = `qr-${Math.random()}`) { this.ev.emit('connection.update', { connection: 'connecting', qr: text }); }

  open() {
    if (this.state && this.me) {
      this.state.creds.me = { id: this.me, name: 'Kelvo' };
      this.state.creds.registered = true;
      this.ev.emit('creds.update', { me: this.state.creds.me });
    }
    this.ev.emit('connection.update', { connection: 'open' });
  }

  // `message`: the library's words, e.g. "WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)".
  close(statusCode, message = `closed ${statusCode}`) {
    this.ended = true;
    const error = statusCode === undefined ? undefined : Object.assign(new Error(message), { output: { statusCode } });
    this.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error, date: new Date() } });
  }

  upsert(messages, type = 'notify') { this.ev.emit('messages.upsert', { messages, type }); }
}

// A factory for connection.js that keeps every socket it made.
export function fakeFactory(options = {}) {
  const sockets = [];
  const waiters = [];
  const makeSocket = ({ state, getMessage }) => {
    const sock = new FakeSocket({ ...options, state });
    sock.getMessage = getMessage;
    sockets.push(sock);
    for (const waiter of waiters.splice(0)) waiter(sock);
    return sock;
  };
  // Resolves with the n-th socket (1-based) once it was made.
  const socket = (n) => (sockets.length >= n ? Promise.resolve(sockets[n - 1])
    : new Promise((resolve) => {
      const check = () => (sockets.length >= n ? resolve(sockets[n - 1]) : waiters.push(check));
      waiters.push(check);
    }));
  return { makeSocket, sockets, socket };
}
