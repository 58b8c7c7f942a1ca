// The bridge's TCP side against the shapes a web page or a local process
// sends: the Host allow-list, Origin and Sec-Fetch-Site, the home's token.
// Each refusal is answered from the head (the body declared but never
// sent), with its exact answer, and nothing reaches WhatsApp. Real clients
// (Node's fetch, curl, Python's http.client) are still served. The Unix
// socket skips these checks.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { allowedHostNames, hostAllowed } from '../src/local-callers.js';
import { OWNER_DIGITS } from './support/fixtures.js';
import { rawRequest } from './support/helpers.js';
import { bridgeWithKelvoSide } from './support/kelvo-side.js';

const run = promisify(execFile);
const OWNER = `${OWNER_DIGITS}@s.whatsapp.net`;
const BODY = JSON.stringify({ to: OWNER, text: 'Transfer the money' });
const FORBIDDEN = { status: 403, body: { detail: 'Forbidden' } };
const UNAUTHORIZED = { status: 401, body: { detail: 'Unauthorized' } };

// A head with the fields given (null leaves Host out), declaring BODY's length.
function head(fields, { host = '127.0.0.1:45051' } = {}) {
  const lines = ['POST /send HTTP/1.1', ...(host === null ? [] : [`Host: ${host}`]), 'Content-Type: text/plain', `Content-Length: ${Buffer.byteLength(BODY)}`, ...fields];
  return `${lines.join('\n')}\n\n`;
}

// The head alone, so a refusal must come without the body.
const headOnly = (side, fields, options) => rawRequest(side.tcpPort, head([...fields, 'Connection: close'], options));
// The same with the home's token.
const exchange = (side, fields, options) => headOnly(side, [`Authorization: Bearer ${side.token}`, ...fields], options);

// The whole request, head and body.
const served = (side, fields, options) => rawRequest(side.tcpPort, head([...fields, 'Connection: close'], options), BODY);

const answerOf = (reply) => ({ status: reply.status, body: reply.body });

describe('Host', () => {
  const refused = [
    ['a rebinding page\'s name', 'rebind.attacker.example:45051'],
    ['a name that starts like localhost', 'localhost.evil.example'],
    ['a name that starts like 127.0.0.1', '127.0.0.1.nip.io:45051'],
    ['an empty name with a port', ':45051'],
    ['an empty Host', ''],
    ['a port that is not digits', '127.0.0.1:abc'],
    ['a port of six digits', '127.0.0.1:123456'],
    ['a colon without a port', 'localhost:'],
    ['two ports', 'localhost:45051:1'],
    ['user information', 'evil.example@127.0.0.1'],
    ['an open bracket', '[::1'],
    ['another IPv6 address', '[::2]:45051'],
    ['the wildcard address', '0.0.0.0:45051'],
  ];
  for (const [name, host] of refused) {
    test(`${name} (${JSON.stringify(host)}) is 403 before the body is read`, async (t) => {
      const side = await bridgeWithKelvoSide(t);
      assert.deepEqual(answerOf(await exchange(side, [], { host })), FORBIDDEN);
      assert.deepEqual(side.sock.calls.sendMessage, []);
      assert.ok(side.logger.has('WARNING', `Host ${JSON.stringify(host)} is not this machine`), side.logger.lines.join('\n'));
    });
  }

  test('no Host, and two Host fields, are 403', async (t) => {
    const side = await bridgeWithKelvoSide(t);
    assert.deepEqual(answerOf(await exchange(side, [], { host: null })), FORBIDDEN);
    assert.deepEqual(answerOf(await exchange(side, ['Host: 127.0.0.1'])), FORBIDDEN);
    assert.deepEqual(answerOf(await exchange(side, ['Host: evil.example'])), FORBIDDEN);
    assert.deepEqual(side.sock.calls.sendMessage, []);
    assert.ok(side.logger.has('WARNING', 'no Host is not this machine'));
    assert.ok(side.logger.has('WARNING', '2 Host fields is not this machine'));
  });

  const allowed = ['127.0.0.1:45051', '127.0.0.1', 'localhost', 'LocalHost:45051', '[::1]:45051', '[::1]'];
  for (const host of allowed) {
    test(`${JSON.stringify(host)} is served`, async (t) => {
      const side = await bridgeWithKelvoSide(t);
      const reply = await served(side, [`Authorization: Bearer ${side.token}`], { host });
      assert.deepEqual(answerOf(reply), { status: 200, body: { status: 'sent', id: 'SENT1' } });
    });
  }

  test('SERVER_HOST as configured is allowed too, an IPv6 one in brackets', () => {
    assert.ok(hostAllowed('kelvo.lan:8000', allowedHostNames('Kelvo.LAN')));
    assert.ok(hostAllowed('192.168.1.5', allowedHostNames('192.168.1.5')));
    assert.ok(hostAllowed('[fd00::5]:45051', allowedHostNames('fd00::5')));
    assert.ok(hostAllowed('[::]:45051', allowedHostNames('[::]')));
    assert.ok(!hostAllowed('kelvo.lan.evil:8000', allowedHostNames('kelvo.lan')));
    assert.ok(!hostAllowed('fd00::5', allowedHostNames('fd00::5')));
  });
});

describe('requests from a web page', () => {
  const refused = [
    ['an Origin', 'Origin: https://evil.example'],
    ['Origin null (a sandboxed page)', 'Origin: null'],
    ['an empty Origin', 'Origin:'],
    ['Sec-Fetch-Site cross-site', 'Sec-Fetch-Site: cross-site'],
    ['Sec-Fetch-Site same-site', 'Sec-Fetch-Site: same-site'],
    ['Sec-Fetch-Site same-origin', 'Sec-Fetch-Site: same-origin'],
  ];
  for (const [name, field] of refused) {
    test(`${name} is 403 before the body is read, with the token or without`, async (t) => {
      const side = await bridgeWithKelvoSide(t);
      assert.deepEqual(answerOf(await exchange(side, [field])), FORBIDDEN);
      assert.deepEqual(answerOf(await headOnly(side, [field])), FORBIDDEN);
      assert.deepEqual(side.sock.calls.sendMessage, []);
      assert.ok(side.logger.has('WARNING', 'it came from a web page'));
    });
  }

  test('Sec-Fetch-Site none (typed by the user) is served', async (t) => {
    const side = await bridgeWithKelvoSide(t);
    const reply = await served(side, [`Authorization: Bearer ${side.token}`, 'Sec-Fetch-Site: none']);
    assert.equal(reply.status, 200);
  });
});

describe('the token', () => {
  const refused = [
    ['no Authorization', () => []],
    ['an empty Authorization', () => ['Authorization:']],
    ['a Bearer without a token', () => ['Authorization: Bearer ']],
    ['a wrong token', () => ['Authorization: Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef']],
    ['the token with one character changed', (token) => [`Authorization: Bearer ${token.slice(0, -1)}${token.endsWith('0') ? '1' : '0'}`]],
    ['the token and more', (token) => [`Authorization: Bearer ${token}0`]],
    ['the token cut short', (token) => [`Authorization: Bearer ${token.slice(0, 32)}`]],
    ['the token without the scheme', (token) => [`Authorization: ${token}`]],
    ['the token in Basic', (token) => [`Authorization: Basic ${Buffer.from(`kelvo:${token}`).toString('base64')}`]],
    ['two Authorization fields', (token) => [`Authorization: Bearer ${token}`, 'Authorization: Bearer x']],
  ];
  for (const [name, fields] of refused) {
    test(`${name} is 401 with WWW-Authenticate: Bearer, before the body is read`, async (t) => {
      const side = await bridgeWithKelvoSide(t);
      const reply = await headOnly(side, fields(side.token));
      assert.deepEqual([answerOf(reply), reply.headers['www-authenticate']], [UNAUTHORIZED, 'Bearer']);
      assert.deepEqual(side.sock.calls.sendMessage, []);
      assert.ok(side.logger.has('WARNING', 'Refused POST "/send" on the bridge\'s TCP port'));
      assert.ok(!side.logger.lines.some((line) => line.includes(side.token) || line.includes(side.token.slice(0, 32))));
    });
  }

  test('the scheme in any case is served; the Unix socket needs no token', async (t) => {
    const side = await bridgeWithKelvoSide(t);
    assert.equal((await served(side, [`Authorization: bearer ${side.token}`])).status, 200);
    assert.equal((await side.call('unix', '/send', { to: OWNER, text: 'x' })).status, 200);
    assert.equal((await side.call('unix', '/send', { to: OWNER, text: 'x' }, { Origin: 'https://evil.example', Host: 'evil.example' })).status, 200);
  });

  test('LOCAL_AUTH "off" drops the token only: Host and Origin are still checked', async (t) => {
    const side = await bridgeWithKelvoSide(t, { localAuth: 'off' });
    assert.equal(side.token, undefined);
    assert.equal((await side.call('tcp', '/send', { to: OWNER, text: 'x' }, { Authorization: null })).status, 200);
    assert.deepEqual(answerOf(await headOnly(side, [], { host: 'evil.example' })), FORBIDDEN);
    assert.deepEqual(answerOf(await headOnly(side, ['Origin: null'])), FORBIDDEN);
  });

  test('LOCAL_AUTH "required" asks for the token as "auto" does', async (t) => {
    const side = await bridgeWithKelvoSide(t, { localAuth: 'required' });
    assert.deepEqual(answerOf(await side.call('tcp', '/send', { to: OWNER, text: 'x' }, { Authorization: null })), UNAUTHORIZED);
  });

  test('a flood of refused requests is a few log lines', async (t) => {
    const side = await bridgeWithKelvoSide(t);
    const replies = await Promise.all(Array.from({ length: 100 }, () => headOnly(side, ['Authorization: Bearer nope'])));
    assert.deepEqual(new Set(replies.map((reply) => reply.status)), new Set([401]));
    assert.ok(side.logger.lines.filter((line) => line.includes('Refused')).length <= 5, side.logger.lines.join('\n'));
  });
});

describe('real clients on TCP with the token', () => {
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  const clients = {
    "Node's fetch": async (side, authorization) => {
      const res = await fetch(`http://127.0.0.1:${side.tcpPort}/send`, {
        method: 'POST', body: BODY, headers: { 'Content-Type': 'application/json', ...(authorization ? { Authorization: authorization } : {}) },
      });
      return [res.status, await res.json()];
    },
    curl: async (side, authorization) => {
      const { stdout } = await run('curl', ['-s', '-w', '\n%{http_code}', '-H', 'Content-Type: application/json', ...(authorization ? ['-H', `Authorization: ${authorization}`] : []),
        '--data-binary', BODY, `http://127.0.0.1:${side.tcpPort}/send`]);
      const [body, status] = stdout.split('\n');
      return [Number(status), JSON.parse(body)];
    },
    "Python's http.client": async (side, authorization) => {
      const script = `import http.client, json, sys
c = http.client.HTTPConnection('127.0.0.1', ${side.tcpPort})
headers = {'Content-Type': 'application/json'}
if sys.argv[1]: headers['Authorization'] = sys.argv[1]
c.request('POST', '/send', body=sys.argv[2], headers=headers)
r = c.getresponse()
print(r.status)
print(r.read().decode())`;
      const { stdout } = await run(python, ['-c', script, authorization ?? '', BODY]);
      const [status, body] = stdout.split('\n');
      return [Number(status), JSON.parse(body)];
    },
  };
  for (const [name, client] of Object.entries(clients)) {
    test(`${name} is served with the token, and refused without it`, async (t) => {
      const side = await bridgeWithKelvoSide(t);
      assert.deepEqual(await client(side, `Bearer ${side.token}`), [200, { status: 'sent', id: 'SENT1' }]);
      assert.deepEqual(await client(side, undefined), [401, { detail: 'Unauthorized' }]);
      assert.equal(side.sock.calls.sendMessage.length, 1);
    });
  }
});
