// A bridge core on a fake socket with its side for Kelvo opened on a
// temporary home: run/bridge.sock and TCP on a free loopback port, the
// home's token created as the bridge creates it. `call(via, route, body,
// headers, method)` requests over 'unix' (as Kelvo does) or 'tcp' (with the
// token unless `headers.Authorization` is given, null to leave it out).
import path from 'node:path';

import { BridgeCore } from '../../src/core.js';
import { bridgeSocket } from '../../src/home-sockets.js';
import { openKelvoSide, routesOf } from '../../src/kelvo-side.js';
import { readLocalToken } from '../../src/local-token.js';
import { Owner } from '../../src/owner.js';
import { digitsOf, readSettings } from '../../src/settings.js';
import { Spool } from '../../src/spool.js';
import { FakeSocket } from './fake-socket.js';
import { OWNER_DIGITS } from './fixtures.js';
import { captureLogger, httpRequest, tempHome } from './helpers.js';

export async function bridgeWithKelvoSide(t, { master = `+${OWNER_DIGITS}`, localAuth = 'auto', socketOptions = {}, connected = true } = {}) {
  const home = tempHome(t);
  const logger = captureLogger();
  const settings = readSettings({ KELVO_HOME: home, MASTER_NUMBER: master, LOCAL_AUTH: localAuth });
  const owner = new Owner({ masterDigits: digitsOf(master), file: path.join(home, 'owner.json'), logger });
  const core = new BridgeCore({ owner, spool: new Spool(path.join(home, 'spool')), logger, delivery: { wake() {} } });
  const sock = new FakeSocket(socketOptions);
  core.attach(sock);
  if (connected) sock.open();
  const side = await openKelvoSide({ settings, logger, port: 0, routes: routesOf(core) });
  t.after(async () => {
    core.detach();
    await side.close();
  });
  const token = readLocalToken(home);
  const tcpPort = side.tcp.address().port;
  const socketFile = bridgeSocket(home);
  const call = (via, route, body, headers = {}, method = 'POST') => {
    if (via === 'unix') return httpRequest({ socketPath: socketFile, path: route, body, headers, method });
    const { Authorization = `Bearer ${token}`, ...rest } = headers;
    return httpRequest({ port: tcpPort, path: route, body, method, headers: { ...(Authorization === null ? {} : { Authorization }), ...rest } });
  };
  return { home, settings, core, sock, logger, token, tcpPort, socketFile, call };
}
