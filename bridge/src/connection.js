// The connection to WhatsApp over the library's socket, given a factory
// (makeSocket({ state, getMessage }) => socket) so tests can hand in a fake.
// - Link: shows the QR code (renewed when it expires) or a pairing code, and
//   resolves with the linked number once the phone linked. It gives up
//   (resolves with nothing) after LINK_REACH_LIMIT_MS without reaching
//   WhatsApp's servers, so a machine without a route to them is told so once
//   and is not kept waiting for ever.
// - Run: keeps the core attached to a live socket; reconnects at once after
//   a restart request (515) and with backoff (1 s doubling to 60 s) after any
//   other drop, and resolves with why it ended: 'logged_out' (401),
//   'replaced' (440: another process took the session) or 'stopped'.
// A socket that closes before it reached WhatsApp (its WebSocket never
// opened, no QR code, no login) is said as "cannot reach WhatsApp", not as
// a dropped connection, and the state reported says whether WhatsApp was
// reached at all since the start.
import { Backoff, Waiter } from './backoff.js';
import { userOf } from './incoming.js';

export const DISCONNECT = { loggedOut: 401, timedOut: 408, connectionReplaced: 440, restartRequired: 515 };
export const RECONNECT_INITIAL_MS = 1000;
export const RECONNECT_MAX_MS = 60_000;
// An unanswered QR code is renewed this many times before the link gives up.
export const MAX_QR_ROUNDS = 5;
// How long `kelvo bridge link` keeps trying while WhatsApp cannot be reached.
export const LINK_REACH_LIMIT_MS = 120_000;
const INTERNET_ADVICE = "check this machine's internet connection";

export const statusCodeOf = (lastDisconnect) => lastDisconnect?.error?.output?.statusCode ?? lastDisconnect?.error?.statusCode;

export const numberOfCreds = (creds) => userOf(creds?.me?.id ?? '');

// Why a close came, in words: the library's "WebSocket Error (getaddrinfo
// EAI_AGAIN web.whatsapp.com)" as "getaddrinfo EAI_AGAIN web.whatsapp.com",
// on one line and cut (it goes to the log and to `kelvo bridge status`).
export function closeReason(code, error) {
  const message = String(error?.message ?? '').replace(/^WebSocket Error \((.*)\)$/s, '$1')
    .replace(/[\u0000-\u001f\u007f-\u009f]+/g, ' ').slice(0, 200);
  if (!message) return String(code ?? 'no status');
  return code === undefined ? message : `${code}: ${message}`;
}

const inMinutes = (ms) => (ms % 60_000 === 0 ? `${ms / 60_000} min` : `${ms / 1000} s`);

// Runs sockets one after the other until `decide(close)` says to stop;
// `onSocket(sock)` sets each one up. Resolves with the reason decide gave.
// onState(state, { reached, problem }) hears each change of state, with
// whether WhatsApp was reached since the start and why the last try failed.
class SocketLoop {
  constructor({ makeSocket, auth, logger, backoff, onState = () => {} }) {
    this.makeSocket = makeSocket;
    this.auth = auth;
    this.logger = logger;
    this.backoff = backoff ?? new Backoff({ initialMs: RECONNECT_INITIAL_MS, maxMs: RECONNECT_MAX_MS });
    this.waiter = new Waiter();
    this.stopped = false;
    this.sock = undefined;
    this.reachedOnce = false;
    this.tellState = onState;
  }

  onState(state, problem) {
    this.tellState(state, { reached: this.reachedOnce, ...(problem ? { problem } : {}) });
  }

  // One socket's life: resolves with { code, error, reached } when it
  // closes; `reached` once its WebSocket opened (or a QR code or the login
  // came, which need it). onReached() is called the first time.
  connect(onSocket, getMessage, onReached = () => {}) {
    return new Promise((resolve) => {
      const sock = this.makeSocket({ state: this.auth.state, getMessage });
      this.sock = sock;
      let reached = false;
      const reach = () => {
        if (reached) return;
        reached = true;
        this.reachedOnce = true;
        onReached();
      };
      sock.ws?.on?.('open', reach);
      sock.ev.on('creds.update', () => {
        this.auth.saveCreds().catch((error) => this.logger.error(`The session could not be saved: ${error.message}`));
      });
      sock.ev.on('connection.update', (update) => {
        if (update.qr || update.connection === 'open') reach();
        if (update.connection === 'close') {
          resolve({ code: statusCodeOf(update.lastDisconnect), error: update.lastDisconnect?.error, reached });
        }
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

// States: 'connecting', 'connected', 'disconnected', 'unreachable' (the
// last try did not reach WhatsApp), then 'logged_out', 'replaced' or 'stopped'.
export class RunConnection extends SocketLoop {
  constructor({ core, ...rest }) {
    super(rest);
    this.core = core;
  }

  async run() {
    while (!this.stopped) {
      this.onState('connecting');
      const { code, error, reached } = await this.connect((sock) => {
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
      if (code === DISCONNECT.restartRequired) {
        this.onState('disconnected');
        this.logger.info('WhatsApp asked for a restart of the connection; reconnecting');
        continue;
      }
      const delay = this.backoff.next();
      const why = closeReason(code, error);
      if (reached) {
        this.onState('disconnected', why);
        this.logger.warning(`The connection to WhatsApp dropped (${why}); reconnecting in ${delay / 1000} s`);
      } else {
        this.onState('unreachable', why);
        this.logger.warning(`Cannot reach WhatsApp (${why}): ${INTERNET_ADVICE}; trying again in ${delay / 1000} s`);
      }
      await this.waiter.sleep(delay);
    }
    this.onState('stopped');
    return 'stopped';
  }
}

// show: { qr(text), pairingCode(code), expired() }. States: 'connecting',
// 'unreachable', 'waiting_for_phone' (a code is shown). `reachLimitMs`: how
// long a stretch without reaching WhatsApp may last.
export class LinkConnection extends SocketLoop {
  constructor({ pairNumber, show, reachLimitMs = LINK_REACH_LIMIT_MS, ...rest }) {
    super(rest);
    this.pairNumber = pairNumber;
    this.show = show;
    this.reachLimitMs = reachLimitMs;
    this.unreached = undefined; // the timer of the stretch without WhatsApp under way
    this.gaveUp = false;
    this.lastProblem = undefined;
  }

  // Starts counting a stretch without WhatsApp, unless one is counted already.
  countUnreached() {
    if (this.unreached) return;
    this.unreached = setTimeout(() => {
      this.gaveUp = true;
      this.stop();
    }, this.reachLimitMs);
  }

  reachedWhatsApp() {
    clearTimeout(this.unreached);
    this.unreached = undefined;
  }

  async run() {
    try {
      const number = await this.tryToLink();
      if (this.gaveUp) {
        const last = this.lastProblem ? ` (the last try: ${this.lastProblem})` : '';
        this.logger.error(`WhatsApp could not be reached for ${inMinutes(this.reachLimitMs)}${last}: ${INTERNET_ADVICE}, then run \`kelvo bridge link\` again`);
      }
      return number;
    } finally {
      clearTimeout(this.unreached);
    }
  }

  async tryToLink() {
    let rounds = 0;
    let linked = false;
    this.countUnreached();
    while (!this.stopped) {
      let shown = false;
      this.onState('connecting');
      const { code, error, reached } = await this.connect((sock) => {
        sock.ev.on('connection.update', ({ connection, qr }) => {
          if (qr && !shown) {
            shown = true;
            rounds++;
            this.onState('waiting_for_phone');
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
      }, undefined, () => this.reachedWhatsApp());
      if (linked) return numberOfCreds(this.auth.state.creds);
      if (this.stopped) break;
      if (reached) this.countUnreached();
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
      const why = closeReason(code, error);
      if (reached) {
        this.logger.warning(`The connection to WhatsApp dropped (${why}); trying again in ${delay / 1000} s`);
      } else {
        this.lastProblem = why;
        this.onState('unreachable', why);
        this.logger.warning(`Cannot reach WhatsApp (${why}): ${INTERNET_ADVICE}; trying again in ${delay / 1000} s`);
      }
      await this.waiter.sleep(delay);
    }
    return undefined;
  }
}
