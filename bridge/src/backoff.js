// Delays that double from `initialMs` up to `maxMs`, back to the start on reset().
export class Backoff {
  constructor({ initialMs = 1000, maxMs = 60_000 } = {}) {
    this.initialMs = initialMs;
    this.maxMs = maxMs;
    this.current = initialMs;
  }

  next() {
    const delay = this.current;
    this.current = Math.min(this.current * 2, this.maxMs);
    return delay;
  }

  reset() { this.current = this.initialMs; }
}

// A sleep that wake() ends early; for loops that must stop or go on at once.
export class Waiter {
  constructor() { this.pending = undefined; }

  sleep(ms) {
    return new Promise((resolve) => {
      const timer = ms === Infinity ? undefined : setTimeout(finish, ms);
      const self = this;
      function finish() {
        clearTimeout(timer);
        if (self.pending === finish) self.pending = undefined;
        resolve();
      }
      this.pending = finish;
    });
  }

  wake() { this.pending?.(); }
}
