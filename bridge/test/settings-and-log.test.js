// Kelvo's settings as the bridge reads them, and Kelvo's log line.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, mock, test } from 'node:test';

import { Logger, MAX_LINES_PER_SECOND, formatLine, libraryLogger } from '../src/log.js';
import { SettingsError, readSettings } from '../src/settings.js';
import { Throttle } from '../src/throttle.js';
import { captureLogger, tempHome } from './support/helpers.js';

describe('settings', () => {
  const withFile = (t, document) => {
    const home = tempHome(t);
    fs.writeFileSync(path.join(home, 'config.json'), typeof document === 'string' ? document : JSON.stringify(document));
    return home;
  };

  test('the file, with the environment over it, and the defaults', (t) => {
    const home = withFile(t, { MASTER_NUMBER: '+1 555 000 1111', SERVER_PORT: 8100, LOG_LEVEL: 'debug', GROQ_API_KEYS: ['gsk_x'], LOCAL_AUTH: 'required' });
    assert.deepEqual(readSettings({ KELVO_HOME: home }), {
      KELVO_HOME: home, MASTER_NUMBER: '+1 555 000 1111', SERVER_HOST: '127.0.0.1', SERVER_PORT: 8100, LOG_LEVEL: 'DEBUG',
      LOCAL_AUTH: 'required', serviceSocket: path.join(home, 'run', 'kelvo.sock'),
    });
    const over = readSettings({ KELVO_HOME: home, MASTER_NUMBER: ' +44 7700 900123 ', SERVER_PORT: '9000', SERVER_HOST: '::', LOCAL_AUTH: ' off', KELVO_SERVICE_SOCKET: '/tmp/k.sock' });
    assert.deepEqual([over.MASTER_NUMBER, over.SERVER_PORT, over.SERVER_HOST, over.LOCAL_AUTH, over.serviceSocket], ['+44 7700 900123', 9000, '::', 'off', '/tmp/k.sock']);
    const defaults = readSettings({ KELVO_HOME: tempHome(t) });
    assert.deepEqual([defaults.SERVER_PORT, defaults.LOCAL_AUTH], [8000, 'auto']);
  });

  const refused = [
    ['a port out of range', { SERVER_PORT: 70000 }, {}, /setting SERVER_PORT must be an integer from 1 to 65535/],
    ['a number that is not a text', { MASTER_NUMBER: 15550001111 }, {}, /setting MASTER_NUMBER must be a text, got a number/],
    ['a port in the environment that is not a number', {}, { SERVER_PORT: '80a' }, /^environment variable SERVER_PORT/],
    ['a level that does not exist', { LOG_LEVEL: 'LOUD' }, {}, /LOG_LEVEL must be DEBUG, INFO/],
    ['a file that is not JSON', '{"MASTER_NUMBER": "gsk_secret', {}, /config\.json: is not valid JSON$/],
    ['a file that is a list', '[1]', {}, /must hold a JSON object/],
    ['a LOCAL_AUTH that does not exist', { LOCAL_AUTH: 'sometimes' }, {}, /setting LOCAL_AUTH must be auto, required or off, got "sometimes"/],
    ['a LOCAL_AUTH in the environment in capitals', {}, { LOCAL_AUTH: 'OFF' }, /^environment variable LOCAL_AUTH: must be auto, required or off/],
  ];
  for (const [name, document, env, message] of refused) {
    test(`refuses ${name}, naming the file or variable and the setting`, (t) => {
      const home = withFile(t, document);
      assert.throws(() => readSettings({ KELVO_HOME: home, ...env }), (error) => error instanceof SettingsError && message.test(error.message));
    });
  }
});

describe('log line', () => {
  test("Kelvo's format: local time with milliseconds, the level in 8, one line", () => {
    const when = new Date(2026, 11, 30, 15, 12, 25, 123);
    assert.equal(formatLine('SUCCESS', 'Linked\nnext\x1b[2J', when), '2026-12-30 15:12:25.123 | SUCCESS  | Linked\\nnext\\x1b[2J');
  });

  test('a flood is cut to a rate, and the count of lines left out follows', () => {
    let now = 1_000_000;
    const lines = [];
    const logger = new Logger({ write: (line) => lines.push(line), now: () => now });
    for (let n = 0; n < MAX_LINES_PER_SECOND + 30; n++) logger.warning('Bad MAC');
    now += 1000;
    logger.info('after');
    assert.equal(lines.length, MAX_LINES_PER_SECOND + 2);
    assert.match(lines.at(-2), /30 log line\(s\) left out in a flood/);
  });

  test("the library's records keep their text and drop their objects", () => {
    const logger = captureLogger();
    const library = libraryLogger(logger);
    library.error({ err: new Error('Bad MAC'), node: { content: 'secret message' } }, 'failed to decrypt message');
    library.warn({ key: { id: 'x' } });
    assert.ok(logger.has('WARNING', 'WhatsApp library: failed to decrypt message: Bad MAC'));
    assert.ok(!logger.lines.join('\n').includes('secret'));
  });
});

describe('throttled lines', () => {
  test('a flood is one line a window, then the count of what was held back, and a quiet spell lets the next through', (t) => {
    mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1_000_000 });
    t.after(() => mock.timers.reset());
    const logger = captureLogger();
    const throttle = new Throttle({ logger, level: 'INFO', windowMs: 60_000, leftOut: (count) => `${count} more left out` });
    for (let n = 1; n <= 500; n++) throttle.log(`stranger ${n}`);
    assert.deepEqual(logger.lines.map((line) => line.split(' | ')[2]), ['stranger 1']);
    mock.timers.tick(60_000);
    for (let n = 501; n <= 510; n++) throttle.log(`stranger ${n}`);
    mock.timers.tick(60_000);
    mock.timers.tick(60_000);
    throttle.log('stranger 511');
    assert.deepEqual(logger.lines.map((line) => line.split(' | ')[2]), ['stranger 1', '499 more left out', '10 more left out', 'stranger 511']);
    assert.ok(logger.lines.every((line) => line.includes('| INFO     |')));
  });
});
