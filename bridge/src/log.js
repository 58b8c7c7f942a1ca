// Kelvo's log line on standard error:
//   "2026-12-30 15:12:25.123 | SUCCESS  | message"
// Local time with milliseconds, the level padded to 8, one line per record
// (line breaks and other control characters escaped, a line cut at
// MAX_MESSAGE_CHARS). At most MAX_LINES_PER_SECOND lines are written in a
// second; the rest are counted and the count is written once the flood ends.
// Never throws. Callers never pass message texts or keys.

export const LEVELS = ['DEBUG', 'INFO', 'SUCCESS', 'WARNING', 'ERROR'];
export const MAX_MESSAGE_CHARS = 2000;
export const MAX_LINES_PER_SECOND = 50;

const COLOURS = ['\x1b[36m', '\x1b[1m', '\x1b[32m', '\x1b[33m', '\x1b[31m'];

const pad = (n, width = 2) => String(n).padStart(width, '0');

export function timestamp(date = new Date()) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`;
}

// Control characters become visible escapes so a record stays one line and
// cannot move the terminal's cursor.
export function escapeControls(text) {
  return String(text).replace(/[\u0000-\u001f\u007f]/g, (c) => {
    if (c === '\n') return '\\n';
    if (c === '\r') return '\\r';
    if (c === '\t') return '\\t';
    return `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`;
  });
}

export function formatLine(level, message, date = new Date()) {
  let text = escapeControls(message);
  if (text.length > MAX_MESSAGE_CHARS) text = `${text.slice(0, MAX_MESSAGE_CHARS)}...`;
  return `${timestamp(date)} | ${level.padEnd(8)} | ${text}`;
}

export function parseLevel(name) {
  const upper = String(name ?? '').trim().toUpperCase();
  return LEVELS.includes(upper) ? upper : undefined;
}

// A logger writing to a sink (standard error unless given), for the bridge
// and for tests that read what was logged.
export class Logger {
  constructor({ level = 'INFO', write, colour, now = () => Date.now() } = {}) {
    this.threshold = LEVELS.indexOf(parseLevel(level) ?? 'INFO');
    this.write = write ?? ((line) => process.stderr.write(`${line}\n`));
    this.colour = colour ?? (write === undefined && process.stderr.isTTY === true);
    this.now = now;
    this.second = 0;
    this.inSecond = 0;
    this.leftOut = 0;
  }

  log(level, message) {
    try {
      const rank = LEVELS.indexOf(level);
      if (rank < this.threshold) return;
      const now = this.now();
      const second = Math.floor(now / 1000);
      if (second !== this.second) {
        this.second = second;
        this.inSecond = 0;
        if (this.leftOut > 0) {
          const count = this.leftOut;
          this.leftOut = 0;
          this.emit('WARNING', `${count} log line(s) left out in a flood`, now);
        }
      }
      if (++this.inSecond > MAX_LINES_PER_SECOND) {
        this.leftOut++;
        return;
      }
      this.emit(level, message, now);
    } catch {
      // Logging never takes the bridge down.
    }
  }

  emit(level, message, now) {
    const line = formatLine(level, message, new Date(now));
    const rank = LEVELS.indexOf(level);
    this.write(this.colour ? `${COLOURS[rank]}${line}\x1b[0m` : line);
  }

  debug(message) { this.log('DEBUG', message); }
  info(message) { this.log('INFO', message); }
  success(message) { this.log('SUCCESS', message); }
  warning(message) { this.log('WARNING', message); }
  error(message) { this.log('ERROR', message); }
}

// The library's logger (pino's interface) mapped onto ours. Its records can
// hold message contents and key material, so only the text of the record
// (or of the error it carries) is kept, never the objects; its info goes to
// DEBUG and its trace/debug nowhere.
export function libraryLogger(logger) {
  const describe = (first, second) => {
    if (typeof first === 'string') return first;
    const err = first?.err ?? first?.error ?? (first instanceof Error ? first : undefined);
    const base = typeof second === 'string' ? second : 'library record';
    return err?.message ? `${base}: ${err.message}` : base;
  };
  const adapter = {
    level: 'info',
    child: () => adapter,
    trace: () => {},
    debug: () => {},
    info: (a, b) => logger.debug(`WhatsApp library: ${describe(a, b)}`),
    warn: (a, b) => logger.warning(`WhatsApp library: ${describe(a, b)}`),
    error: (a, b) => logger.warning(`WhatsApp library: ${describe(a, b)}`),
    fatal: (a, b) => logger.error(`WhatsApp library: ${describe(a, b)}`),
  };
  return adapter;
}
