// A log line that a flood repeats (a stranger's messages, a refused caller),
// let through at most `perWindow` times in `windowMs`. The records held back
// are counted, and the count is written once the window is over (a timer that
// does not keep the process alive), so a flood costs one line a window and
// its size is still known. Never throws.

// Refused callers, as kelvo serve logs them: at most 5 lines a second.
export const REFUSALS = { windowMs: 1000, perWindow: 5 };

export class Throttle {
  // leftOut(count): the line that counts the records held back.
  constructor({ logger, level = 'WARNING', windowMs, perWindow = 1, leftOut }) {
    this.logger = logger;
    this.level = level;
    this.windowMs = windowMs;
    this.perWindow = perWindow;
    this.leftOutLine = leftOut;
    this.windowStart = -Infinity;
    this.inWindow = 0;
    this.leftOut = 0;
    this.timer = undefined;
  }

  log(message) {
    const now = Date.now();
    if (now - this.windowStart >= this.windowMs) {
      this.windowStart = now;
      this.inWindow = 0;
    }
    if (this.inWindow >= this.perWindow) {
      this.leftOut++;
      this.timer ??= setTimeout(() => this.windowOver(), Math.max(0, this.windowStart + this.windowMs - now));
      this.timer.unref?.();
      return;
    }
    this.inWindow++;
    this.logger.log(this.level, message);
  }

  // The count line takes the next window's place, so a flood stays at one line a window.
  windowOver() {
    this.timer = undefined;
    if (this.leftOut === 0) return;
    const count = this.leftOut;
    this.leftOut = 0;
    this.windowStart = Date.now();
    this.inWindow = this.perWindow;
    this.logger.log(this.level, this.leftOutLine(count));
  }
}
