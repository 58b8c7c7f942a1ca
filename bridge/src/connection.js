// The connection to WhatsApp over the library's socket, given a factory
// (makeSocket({ state, getMessage }) => socket) so tests can hand in a fake.
// - Link: shows the QR code (renewed when it expires) or a pairing code, and
//   resolves with the linked number once the phone linked.
// - Run: keeps the core attached to a live socket; reconnects at once after
//   a restart request (515) and with backoff (1 s doubling to 60 s) after any
//   other drop, and resolves with why it ended: 'logged_out' (401),
//   'replaced' (440: another process took the session) or 'stopped'.
import { Backoff, Waiter } from './backoff.js';
import { userOf } from './incoming.js';

export const DISCONNECT = { loggedOut: 401, timedOut: 408, connectionReplaced: 440, restartRequired: 515 };
export const RECONNECT_INITIAL_MS = 1000;
export const RECONNECT_MAX_MS = 60_000;
// An unanswered QR code is renewed this many times before the link gives up.
export const MAX_QR_ROUNDS = 5;

export const statusCodeOf = (lastDisconnect) => lastDisconnect?.error?.output?.statusCode ?? lastDisconnect?.error?.statusCode;

export const numberOfCreds = (creds) => userOf(creds?.me?.id ?? '');

// Runs sockets one after the other until `decide(close)` says to stop;
// `onSocket(sock)` sets each one up. Resolves with the reason decide gave.
class SocketLoop {
  constructor({ makeSocket, auth, logger, backoff }) {
    this.makeSocket = makeSocket;
    this.auth = auth;
    this.logger = logger;
    this.backoff = backoff ?? new Backoff({ initialMs: RECONNECT_INITIAL_MS, maxMs: RECONNECT_MAX_MS });
    this.waiter = new Waiter();
    this.stopped = false;
    this.sock = undefined;
  }

  // One socket's life: resolves with { code } when it closes.
  connect(onSocket, getMessage) {
    return new Promise((resolve) => {
      const sock = this.makeSocket({ state: this.auth.state, getMessage });
      this.sock = sock;
      sock.ev.on('creds.update', () => {
        this.auth.saveCreds().catch((error) => this.logger.error(`The session could not be saved: ${error.message}`));
      });
      sock.ev.on('connection.update', (update) => {
        if (update.connection === 'close') resolve({ code: statusCodeOf(update.lastDisconnect), error: update.lastDisconnect?.error });
      });
      onSocket(sock);
    });
  }

  stop() {
    this.stopped = true;
    this.waiter.wake();
    try {
      this.sock?.end(undefined);
    } catch {
      // A socket that is already closed.
    }
  }
}

export class RunConnection extends SocketLoop {
  constructor({ core, onState = () => {}, ...rest }) {
    super(rest);
    this.core = core;
    this.onState = onState;
  }

  async run() {
    while (!this.stopped) {
      this.onState('connecting');
      const { code, error } = await this.connect((sock) => {
        this.core.attach(sock);
        sock.ev.on('connection.update', ({ connection }) => {
          if (connection !== 'open') return;
          this.backoff.reset();
          const number = numberOfCreds(this.auth.state.creds);
          this.logger.success(`Connected to WhatsApp as +${number}`);
          this.onState('connected');
        });
      }, (key) => this.core.getMessage(key));
      this.core.detach();
      if (this.stopped) break;
      if (code === DISCONNECT.loggedOut) {
        this.onState('logged_out');
        this.logger.error('WhatsApp logged this device out (or the phone removed it): run `kelvo bridge link` again');
        return 'logged_out';
      }
      if (code === DISCONNECT.connectionReplaced) {
        this.onState('replaced');
        this.logger.error('Another program connected with this WhatsApp session and took it over; this bridge stops (stop the other one, then start this again)');
        return 'replaced';
      }
      this.onState('disconnected');
      if (code === DISCONNECT.restartRequired) {
        this.logger.info('WhatsApp asked for a restart of the connection; reconnecting');
        continue;
      }
      const delay = this.backoff.next();
      this.logger.warning(`The connection to WhatsApp dropped (${code ?? 'no status'}${error?.message ? `: ${error.message}` : ''}); reconnecting in ${delay / 1000} s`);
      await this.waiter.sleep(delay);
    }
    this.onState('stopped');
    return 'stopped';
  }
}

// show: { qr(text), pairingCode(code), expired(), linked(number) }
export class LinkConnection extends SocketLoop {
  constructor({ pairNumber, show, ...rest }) {
    super(rest);
    this.pairNumber = pairNumber;
    this.show = show;
  }

  async run() {
    let rounds = 0;
    let linked = false;
    while (!this.stopped) {
      let shown = false;
      const { code, error } = await this.connect((sock) => {
        sock.ev.on('connection.update', ({ connection, qr }) => {
          if (qr && !shown) {
            shown = true;
            rounds++;
            if (this.pairNumber) {
              sock.requestPairingCode(this.pairNumber).then((pairing) => this.show.pairingCode(pairing), (err) => {
                this.logger.error(`WhatsApp gave no pairing code: ${err.message}`);
                this.stop();
              });
            } else {
              this.show.qr(qr);
            }
          } else if (qr && !this.pairNumber) {
            this.show.qr(qr);
          }
          if (connection === 'open') {
            linked = true;
            this.stop();
          }
        });
      });
      if (linked) return numberOfCreds(this.auth.state.creds);
      if (this.stopped) break;
      if (code === DISCONNECT.restartRequired) continue; // normal right after the phone scanned the code
      if (code === DISCONNECT.loggedOut) {
        this.logger.error('WhatsApp refused the link (the phone cancelled it, or the number cannot link more devices)');
        return undefined;
      }
      if (code === DISCONNECT.timedOut && shown) {
        if (rounds >= MAX_QR_ROUNDS) {
          this.logger.error('No phone linked in time; run `kelvo bridge link` again when the phone is at hand');
          return undefined;
        }
        this.show.expired();
        continue;
      }
      const delay = this.backoff.next();
      this.logger.warning(`The connection to WhatsApp dropped (${code ?? 'no status'}${error?.message ? `: ${error.message}` : ''}); trying again in ${delay / 1000} s`);
      await this.waiter.sleep(delay);
    }
    return undefined;
  }
}
