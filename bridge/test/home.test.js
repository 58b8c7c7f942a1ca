// What the bridge keeps in KELVO_HOME for its local callers: the run/ folder
// and the socket in it, and the home's token. Each unsafe shape is refused
// with its reason, a loose mode is tightened with a WARNING, and the token
// never shows in a log line or an error.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { MAX_SOCKET_PATH_BYTES, SocketPlaceError, bridgeSocket, prepareRunFolder, socketPathProblem } from '../src/home-sockets.js';
import { LocalTokenError, ensureLocalToken, localTokenPath, readLocalToken } from '../src/local-token.js';
import { closeServer, listenLocal } from '../src/server.js';
import { captureLogger, httpRequest, tempHome } from './support/helpers.js';

const SRC = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');
const mode = (file) => fs.lstatSync(file).mode & 0o777;

describe('run/', () => {
  test('created 0700; a looser one is tightened with a WARNING', (t) => {
    const home = tempHome(t);
    const logger = captureLogger();
    const dir = prepareRunFolder(home, logger);
    assert.deepEqual([dir, mode(dir), logger.lines], [path.join(home, 'run'), 0o700, []]);
    fs.chmodSync(dir, 0o755);
    prepareRunFolder(home, logger);
    assert.equal(mode(dir), 0o700);
    assert.ok(logger.has('WARNING', `${dir} was open to other users (mode 755); set to 700`));
  });

  const refused = [
    ['a symbolic link', (home) => fs.symlinkSync(tempHome(), path.join(home, 'run')), /run is a symbolic link/],
    ['a file', (home) => fs.writeFileSync(path.join(home, 'run'), ''), /run is not a folder/],
  ];
  for (const [name, make, reason] of refused) {
    test(`${name} is refused, naming it`, (t) => {
      const home = tempHome(t);
      make(home);
      assert.throws(() => prepareRunFolder(home, captureLogger()), (error) => error instanceof SocketPlaceError && reason.test(error.message));
    });
  }

  test('one of another user is refused', { skip: process.getuid() !== 0 && 'only root can give a folder away' }, (t) => {
    const home = tempHome(t);
    fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
    fs.chownSync(path.join(home, 'run'), 12345, 12345);
    assert.throws(() => prepareRunFolder(home, captureLogger()), /run belongs to another user \(uid 12345\): remove it/);
  });

  test(`a socket path over ${MAX_SOCKET_PATH_BYTES} bytes is named with its length`, () => {
    const home = `/tmp/${'h'.repeat(100)}`;
    assert.equal(socketPathProblem(bridgeSocket(home)),
      `KELVO_HOME is too long for its sockets (the path ${home}/run/bridge.sock has 121 bytes, at most 107): choose a shorter one`);
    assert.equal(socketPathProblem(`/tmp/${'h'.repeat(102)}`), undefined);
  });
});

describe('the socket', () => {
  const serve = async (t, file) => {
    const server = http.createServer((req, res) => res.end('{}'));
    await listenLocal(server, file);
    t.after(() => closeServer(server));
    return server;
  };

  test('is 0600, replaces a socket left by a dead process, and is gone after a clean stop', async (t) => {
    const home = tempHome(t);
    prepareRunFolder(home);
    const file = bridgeSocket(home);
    // A process killed while it listens leaves its socket behind.
    const stale = spawn(process.execPath, ['-e', `require('net').createServer().listen(${JSON.stringify(file)}, () => process.kill(process.pid, 'SIGKILL'))`]);
    await new Promise((resolve) => stale.on('exit', resolve));
    assert.ok(fs.lstatSync(file).isSocket());
    const server = await serve(t, file);
    assert.equal(mode(file), 0o600);
    assert.equal((await httpRequest({ socketPath: file, path: '/', method: 'GET' })).status, 200);
    await closeServer(server);
    assert.equal(fs.existsSync(file), false);
  });

  test('one another process serves is refused, and so is a file that is not a socket', async (t) => {
    const home = tempHome(t);
    prepareRunFolder(home);
    const file = bridgeSocket(home);
    await serve(t, file);
    await assert.rejects(listenLocal(http.createServer(), file), /bridge\.sock is served by another process \(a bridge or kelvo chat runs for this home\)/);
    const other = path.join(home, 'run', 'other.sock');
    fs.writeFileSync(other, 'not a socket');
    await assert.rejects(listenLocal(http.createServer(), other), /other\.sock is not a socket: remove it/);
  });
});

describe('local.token', () => {
  test('created as 64 hex characters, 0600, and read back the same; blanks around it are tolerated', (t) => {
    const home = tempHome(t);
    const logger = captureLogger();
    const token = ensureLocalToken(home, logger);
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.deepEqual([mode(localTokenPath(home)), fs.readFileSync(localTokenPath(home), 'utf8')], [0o600, token]);
    assert.equal(ensureLocalToken(home, logger), token);
    fs.writeFileSync(localTokenPath(home), ` ${token}\n`);
    assert.equal(readLocalToken(home, logger), token);
    assert.deepEqual(fs.readdirSync(home), ['local.token']);
    assert.deepEqual(logger.lines, []);
  });

  test('one readable by others is set to 0600 with a WARNING that does not show it', (t) => {
    const home = tempHome(t);
    const logger = captureLogger();
    const token = ensureLocalToken(home, logger);
    fs.chmodSync(localTokenPath(home), 0o644);
    assert.equal(readLocalToken(home, logger), token);
    assert.equal(mode(localTokenPath(home)), 0o600);
    assert.ok(logger.has('WARNING', 'local.token was readable by other users (mode 644); set to 600'));
    assert.ok(!logger.lines.some((line) => line.includes(token)));
  });

  const refused = [
    ['a symbolic link', (file) => {
      fs.writeFileSync(`${file}.elsewhere`, 'ab'.repeat(32), { mode: 0o600 });
      fs.symlinkSync(`${file}.elsewhere`, file);
    }, /local\.token is a symbolic link/],
    ['a folder', (file) => fs.mkdirSync(file), /local\.token is not a regular file/],
    ['a FIFO', (file) => execFileSync('mkfifo', [file]), /local\.token is not a regular file/],
    ['too short', (file) => fs.writeFileSync(file, 'ab'.repeat(31), { mode: 0o600 }), /local\.token does not hold a token/],
    ['not hex', (file) => fs.writeFileSync(file, 'xy'.repeat(32), { mode: 0o600 }), /local\.token does not hold a token/],
    ['a key of some other kind', (file) => fs.writeFileSync(file, 'gsk_live_0123456789abcdef0123456789abcdef0123456789abcdef012345', { mode: 0o600 }), /local\.token does not hold a token/],
  ];
  for (const [name, make, reason] of refused) {
    test(`${name} is refused, without its content in the error`, (t) => {
      const home = tempHome(t);
      make(localTokenPath(home));
      assert.throws(() => ensureLocalToken(home, captureLogger()), (error) => error instanceof LocalTokenError && reason.test(error.message) && !/gsk_|abab|xyxy/.test(error.message));
    });
  }

  test('creators racing each other all end with the one token', async (t) => {
    const home = tempHome(t);
    const script = `import { ensureLocalToken } from ${JSON.stringify(path.join(SRC, 'local-token.js'))};
      process.stdout.write(ensureLocalToken(${JSON.stringify(home)}));`;
    const tokens = await Promise.all(Array.from({ length: 8 }, () => new Promise((resolve) => {
      const child = spawn(process.execPath, ['--input-type=module', '-e', script]);
      let out = '';
      child.stdout.on('data', (data) => { out += data; });
      child.on('exit', () => resolve(out));
    })));
    assert.equal(new Set(tokens).size, 1);
    assert.equal(tokens[0], readLocalToken(home));
    assert.deepEqual(fs.readdirSync(home), ['local.token']);
  });
});
