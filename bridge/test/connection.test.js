// Link and run against the fake socket's connection events: QR codes and
// their expiry, pairing codes, and every way a connection closes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import * as commands from '../src/commands.js';
import { DISCONNECT, LinkConnection, RunConnection } from '../src/connection.js';
import { bridgePaths } from '../src/paths.js';
import { fakeFactory } from './support/fake-socket.js';
import { captureLogger, tempHome, until } from './support/helpers.js';

const auth = () => ({ state: { creds: {}, keys: {} }, saveCreds: async () => {} });
// How the library closes a socket on a machine with no route to WhatsApp.
const NO_ROUTE = 'WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)';
const NO_ROUTE_SAID = "Cannot reach WhatsApp (408: getaddrinfo EAI_AGAIN web.whatsapp.com): check this machine's internet connection";
// A factory whose sockets close as the library's do without a route, while `unreachable()` says so.
const noRouteFactory = (unreachable = () => true) => {
  const fake = fakeFactory();
  const makeSocket = (options) => {
    const sock = fake.makeSocket(options);
    if (unreachable()) setImmediate(() => sock.close(DISCONNECT.timedOut, NO_ROUTE));
    return sock;
  };
  return { ...fake, makeSocket };
};
const quickBackoff = () => {
  const delays = [];
  return { delays, next: () => { delays.push(delays.length); return 1; }, reset: () => delays.push('reset') };
};
const core = () => ({ attach() {}, detach() {}, getMessage() {} });

describe('run: how each close ends', () => {
  const cases = [
    { code: DISCONNECT.loggedOut, result: 'logged_out', log: ['ERROR', 'run `kelvo bridge link` again'] },
    { code: DISCONNECT.connectionReplaced, result: 'replaced', log: ['ERROR', 'took it over'] },
  ];
  for (const { code, result, log } of cases) {
    test(`${code} stops the bridge: ${result}`, async () => {
      const { makeSocket, socket } = fakeFactory();
      const logger = captureLogger();
      const states = [];
      const connection = new RunConnection({ makeSocket, auth: auth(), logger, core: core(), onState: (s) => states.push(s) });
      const running = connection.run();
      const sock = await socket(1);
      sock.open();
      sock.close(code);
      assert.equal(await running, result);
      assert.deepEqual(states, ['connecting', 'connected', result]);
      assert.ok(logger.has(...log));
    });
  }

  test('515 reconnects at once; other drops back off, and an open connection resets the backoff', async () => {
    const { makeSocket, socket } = fakeFactory();
    const backoff = quickBackoff();
    const connection = new RunConnection({ makeSocket, auth: auth(), logger: captureLogger(), core: core(), backoff });
    const running = connection.run();
    (await socket(1)).close(DISCONNECT.restartRequired);
    (await socket(2)).close(DISCONNECT.timedOut);
    (await socket(3)).close(428);
    const fourth = await socket(4);
    fourth.open();
    fourth.close(500);
    await socket(5);
    connection.stop();
    assert.equal(await running, 'stopped');
    assert.deepEqual(backoff.delays, [0, 1, 'reset', 3]);
  });

  test('a bridge that never reached WhatsApp says it cannot reach it, and its state says so; a drop after is a drop', async () => {
    let route = false;
    const { makeSocket, socket } = noRouteFactory(() => !route);
    const logger = captureLogger();
    const states = [];
    const connection = new RunConnection({ makeSocket, auth: auth(), logger, core: core(), backoff: quickBackoff(), onState: (state, facts) => states.push({ state, ...facts }) });
    const running = connection.run();
    await socket(2);
    route = true;
    const third = await socket(3);
    third.ws.emit('open');
    third.open();
    third.close(DISCONNECT.timedOut, 'WebSocket Error (read ECONNRESET)');
    await socket(4);
    connection.stop();
    assert.equal(await running, 'stopped');
    assert.deepEqual(states.slice(0, 2), [
      { state: 'connecting', reached: false },
      { state: 'unreachable', reached: false, problem: '408: getaddrinfo EAI_AGAIN web.whatsapp.com' },
    ]);
    assert.deepEqual(states.slice(4, 7).map(({ state, reached }) => [state, reached]), [['connecting', false], ['connected', true], ['disconnected', true]]);
    assert.ok(logger.has('WARNING', `${NO_ROUTE_SAID}; trying again in`), logger.lines.join('\n'));
    assert.ok(logger.has('WARNING', 'The connection to WhatsApp dropped (408: read ECONNRESET); reconnecting in'));
    assert.equal(logger.lines.filter((line) => line.includes('dropped')).length, 1, 'a try that did not reach WhatsApp is no drop');
  });

  test('the reconnect delay doubles from 1 s to at most 60 s', async () => {
    const { Backoff } = await import('../src/backoff.js');
    const backoff = new Backoff({ initialMs: 1000, maxMs: 60_000 });
    assert.deepEqual(Array.from({ length: 9 }, () => backoff.next()), [1000, 2000, 4000, 8000, 16_000, 32_000, 60_000, 60_000, 60_000]);
  });
});

describe('link', () => {
  test('shows a QR code, a new one when it expired, and ends with the number once the phone linked', async () => {
    const { makeSocket, socket } = fakeFactory({ me: '15550009999:12@s.whatsapp.net' });
    const shown = [];
    const show = { qr: (qr) => shown.push(qr), expired: () => shown.push('expired'), pairingCode: () => {} };
    const connection = new LinkConnection({ makeSocket, auth: auth(), logger: captureLogger(), show, backoff: quickBackoff() });
    const linking = connection.run();
    const first = await socket(1);
    first.qr('QR-1');
    first.qr('QR-2'); // the library renews the code on the same socket
    first.close(DISCONNECT.timedOut);
    const second = await socket(2);
    second.qr('QR-3');
    second.open(); // scanned: the phone's credentials arrive, then the restart
    assert.equal(await linking, '15550009999');
    assert.deepEqual(shown, ['QR-1', 'QR-2', 'expired', 'QR-3']);
  });

  test('with a pairing number, asks the library for a code once per socket and shows it', async () => {
    const { makeSocket, socket } = fakeFactory();
    const codes = [];
    const show = { qr: () => assert.fail('no QR with a pairing code'), expired() {}, pairingCode: (code) => codes.push(code) };
    const connection = new LinkConnection({ makeSocket, auth: auth(), logger: captureLogger(), show, pairNumber: '15550009999' });
    const linking = connection.run();
    const sock = await socket(1);
    sock.qr();
    sock.qr();
    await until(() => codes.length === 1);
    sock.close(DISCONNECT.restartRequired);
    (await socket(2)).open();
    assert.equal(await linking, '15550009999');
    assert.deepEqual([sock.calls.requestPairingCode, codes], [['15550009999'], ['KELV0C0D']]);
  });

  test('without a route to WhatsApp, a link says so on every try and gives up after its limit', async () => {
    const { makeSocket, sockets } = noRouteFactory();
    const logger = captureLogger();
    const show = { qr: () => assert.fail('no QR without WhatsApp') };
    const backoff = { next: () => 20, reset() {} };
    const connection = new LinkConnection({ makeSocket, auth: auth(), logger, show, backoff, reachLimitMs: 200 });
    assert.equal(await connection.run(), undefined);
    assert.ok(sockets.length >= 2, `tried again: ${sockets.length}`);
    const warnings = logger.lines.filter((line) => line.includes('| WARNING  |'));
    assert.ok(warnings.every((line) => line.includes(`${NO_ROUTE_SAID}; trying again in 0.02 s`)), warnings.join('\n'));
    assert.ok(logger.has('ERROR', "WhatsApp could not be reached for 0.2 s (the last try: 408: getaddrinfo EAI_AGAIN web.whatsapp.com): check this machine's internet connection, then run `kelvo bridge link` again"), logger.lines.join('\n'));
  });

  test('a link that showed its code and then lost the route gives up once the stretch without WhatsApp reached the limit', async () => {
    let route = true;
    const { makeSocket, socket } = noRouteFactory(() => !route);
    const logger = captureLogger();
    const shown = [];
    const backoff = { next: () => 20, reset() {} };
    const connection = new LinkConnection({ makeSocket, auth: auth(), logger, backoff, reachLimitMs: 300, show: { qr: (qr) => shown.push(qr) } });
    const linking = connection.run();
    const first = await socket(1);
    first.qr('QR-1');
    route = false;
    first.close(428, 'Connection Terminated');
    assert.equal(await linking, undefined);
    assert.deepEqual(shown, ['QR-1']);
    assert.ok(logger.has('WARNING', 'The connection to WhatsApp dropped (428: Connection Terminated); trying again in 0.02 s'));
    assert.ok(logger.has('WARNING', NO_ROUTE_SAID));
    assert.ok(logger.has('ERROR', 'WhatsApp could not be reached for 0.3 s'));
  });

  test('a refused link (401) ends without a number', async () => {
    const { makeSocket, socket } = fakeFactory();
    const connection = new LinkConnection({ makeSocket, auth: auth(), logger: captureLogger(), show: { qr() {} } });
    const linking = connection.run();
    const sock = await socket(1);
    sock.qr();
    sock.close(DISCONNECT.loggedOut);
    assert.equal(await linking, undefined);
  });
});

describe('commands on a home', () => {
  const settings = (home) => ({ KELVO_HOME: home, MASTER_NUMBER: '+1 555 000 1111', SERVER_HOST: '127.0.0.1', SERVER_PORT: 1, LOG_LEVEL: 'DEBUG' });

  test('link saves the session (0700, files 0600) with its number and time; status and logout follow it', async (t) => {
    const home = tempHome(t);
    const paths = bridgePaths(home);
    const { makeSocket, socket } = fakeFactory();
    const out = [];
    const linking = commands.link({ settings: settings(home), logger: captureLogger(), makeSocket, out: (line) => out.push(line) });
    const sock = await socket(1);
    sock.qr('QR');
    sock.open();
    assert.equal(await linking, 0);
    assert.match(out[0], /Linked devices > Link a device, then scan:$/);
    assert.match(out[1], /[▄▀█]/u); // the QR code, drawn in block characters
    assert.ok(out.at(-1).startsWith('Linked +15550009999.'), out.join('\n'));
    assert.equal(fs.existsSync(paths.linking), false);
    for (const dir of [paths.root, paths.session]) assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    for (const name of fs.readdirSync(paths.session)) assert.equal(fs.statSync(path.join(paths.session, name)).mode & 0o777, 0o600, name);

    const status = [];
    const health = ['Last message from the owner: none recorded', 'Failed deliveries in the last 24 h: none'];
    commands.status({ settings: settings(home), out: (line) => status.push(line), now: Date.now() + 3 * 86_400_000, health });
    assert.match(status[0], /^Linked: yes, \+15550009999, linked 3 days ago/);
    assert.equal(status[1], 'Running: no');
    assert.deepEqual(status.slice(2), health, "kelvo's lines on the channel's health come last, as given");

    const again = [];
    assert.equal(await commands.link({ settings: settings(home), logger: captureLogger(), makeSocket, out: (line) => again.push(line) }), 1);
    assert.match(again[0], /already linked to \+15550009999/);

    const loggingOut = commands.logout({ settings: settings(home), logger: captureLogger(), makeSocket, out: (line) => out.push(line) });
    const third = await socket(2);
    third.open();
    assert.equal(await loggingOut, 0);
    assert.equal(third.calls.logout, 1);
    assert.equal(fs.existsSync(paths.session), false);
    assert.equal(out.at(-1), 'Unlinked +15550009999; its session is removed.');
  });

  test('a link cut short (Ctrl-C) leaves nothing behind', async (t) => {
    const home = tempHome(t);
    const { makeSocket, socket } = fakeFactory();
    const out = [];
    const linking = commands.link({ settings: settings(home), logger: captureLogger(), makeSocket, out: (line) => out.push(line) });
    (await socket(1)).qr('QR');
    process.emit('SIGINT', 'SIGINT');
    assert.equal(await linking, 1);
    assert.deepEqual(fs.readdirSync(bridgePaths(home).root), []);
    assert.equal(out.at(-1), 'Cancelled; nothing was saved.');
  });

  test('a link with no route: status says what the link is doing, and the link exits 1 leaving nothing behind', async (t) => {
    const home = tempHome(t);
    const { makeSocket } = noRouteFactory();
    const logger = captureLogger();
    const out = [];
    const linking = commands.link({ settings: settings(home), logger, makeSocket, out: (line) => out.push(line), reachLimitMs: 300 });
    await until(() => logger.has('WARNING', NO_ROUTE_SAID));
    const status = [];
    commands.status({ settings: settings(home), runningPid: process.pid, out: (line) => status.push(line) });
    assert.deepEqual(status, [
      `Linked: no; \`kelvo bridge link\` is under way (PID ${process.pid}): cannot reach WhatsApp (408: getaddrinfo EAI_AGAIN web.whatsapp.com): check this machine's internet connection; trying again`,
      'Running: no',
    ]);
    assert.equal(await linking, 1);
    assert.ok(logger.has('ERROR', 'WhatsApp could not be reached for 0.3 s'));
    assert.deepEqual(out, []);
    assert.deepEqual(fs.readdirSync(bridgePaths(home).root), []);
  });

  test('status says the state the running bridge wrote, never "connecting" alone before WhatsApp was reached', (t) => {
    const home = tempHome(t);
    const paths = bridgePaths(home);
    fs.mkdirSync(paths.root, { recursive: true });
    const pid = 4242;
    const rows = [
      [{ command: 'run', state: 'connecting', reached: false }, 'connecting (WhatsApp not reached yet)'],
      [{ command: 'run', state: 'connecting', reached: true }, 'connecting to WhatsApp'],
      [{ command: 'run', state: 'unreachable', reached: false, problem: '408: getaddrinfo ENOTFOUND web.whatsapp.com' },
        "cannot reach WhatsApp (408: getaddrinfo ENOTFOUND web.whatsapp.com): check this machine's internet connection; trying again"],
      [{ command: 'run', state: 'connected', reached: true }, 'connected to WhatsApp'],
      [{ command: 'run', state: 'disconnected', reached: true }, 'not connected to WhatsApp (reconnecting)'],
      [{ state: 'connecting' }, 'connecting to WhatsApp'], // written by an earlier version
    ];
    for (const [record, said] of rows) {
      fs.writeFileSync(paths.status, JSON.stringify({ pid, ...record }));
      const status = [];
      commands.status({ settings: settings(home), runningPid: pid, out: (line) => status.push(line) });
      assert.equal(status[1], `Running: yes (PID ${pid}), ${said}`, JSON.stringify(record));
    }
    fs.writeFileSync(paths.status, JSON.stringify({ pid, command: 'link', state: 'waiting_for_phone', reached: true }));
    const linking = [];
    commands.status({ settings: settings(home), runningPid: pid, out: (line) => linking.push(line) });
    assert.deepEqual(linking, [
      `Linked: no; \`kelvo bridge link\` is under way (PID ${pid}): waiting for the phone to link (the code is on the screen of \`kelvo bridge link\`)`,
      'Running: no',
    ]);
  });

  test('run without a linked session says what to do and exits 1', async (t) => {
    const logger = captureLogger();
    assert.equal(await commands.run({ settings: settings(tempHome(t)), logger, makeSocket: () => assert.fail() }), 1);
    assert.ok(logger.has('ERROR', 'run `kelvo bridge link` first'));
  });
});
