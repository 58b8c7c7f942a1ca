// Carries the spool to Kelvo, oldest first, one message at a time: an entry
// leaves the spool only once Kelvo answered it with a 2xx. While Kelvo is
// down or busy the same entry is retried with backoff, so later messages
// never overtake it. An entry Kelvo refuses for good is moved aside
// (rejected/) with an ERROR, so one bad entry cannot stop the rest.
import { Backoff, Waiter } from './backoff.js';
import { hasMedia } from './spool.js';

export const RETRY_INITIAL_MS = 1000;
export const RETRY_MAX_MS = 30_000;

export class Delivery {
  constructor({ spool, client, logger, onDelivered = () => {}, retry = {} }) {
    this.spool = spool;
    this.client = client;
    this.logger = logger;
    this.onDelivered = onDelivered;
    this.backoff = new Backoff({ initialMs: retry.initialMs ?? RETRY_INITIAL_MS, maxMs: retry.maxMs ?? RETRY_MAX_MS });
    this.waiter = new Waiter();
    this.stopped = false;
    this.failing = false;
    this.retrying = false;
    this.loop = undefined;
  }

  start() {
    this.loop ??= this.run();
    return this.loop;
  }

  // A new entry is waiting (a retry's sleep keeps its own time).
  wake() { if (!this.retrying) this.waiter.wake(); }

  async stop() {
    this.stopped = true;
    this.waiter.wake();
    await this.loop;
  }

  async run() {
    while (!this.stopped) {
      const entry = this.spool.first();
      if (!entry) {
        await this.waiter.sleep(Infinity);
        continue;
      }
      let result;
      try {
        result = await this.client.post(entry, hasMedia(entry) ? this.spool.mediaOf(entry) : undefined);
      } catch (error) {
        result = { outcome: 'rejected', reason: `its ${entry.kind} cannot be read (${error.code ?? error.message})` };
      }
      if (this.stopped && result.outcome !== 'delivered') break;
      if (result.outcome === 'delivered') {
        this.spool.remove(entry);
        if (this.failing) this.logger.info(`Kelvo is answering again; ${this.spool.size} message(s) still waiting`);
        this.failing = false;
        this.backoff.reset();
        this.logger.debug(`Message ${entry.id} delivered to Kelvo (HTTP ${result.status})`);
        this.safely(() => this.onDelivered(entry, result.answer));
      } else if (result.outcome === 'rejected') {
        this.spool.reject(entry);
        this.logger.error(`Kelvo refused message ${entry.id} from ${entry.sender} for good (${result.reason}); kept in the spool's rejected/ folder`);
      } else {
        const delay = this.backoff.next();
        const line = `Kelvo cannot take message ${entry.id} yet (${result.reason}); ${this.spool.size} waiting, next try in ${delay / 1000} s`;
        if (this.failing) this.logger.debug(line);
        else this.logger.warning(line);
        this.failing = true;
        this.retrying = true;
        await this.waiter.sleep(delay);
        this.retrying = false;
      }
    }
  }

  safely(work) {
    try {
      const result = work();
      result?.catch?.((error) => this.logger.warning(`After a delivery: ${error.message}`));
    } catch (error) {
      this.logger.warning(`After a delivery: ${error.message}`);
    }
  }
}
