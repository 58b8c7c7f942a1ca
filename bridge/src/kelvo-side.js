// Opens the bridge's side for Kelvo (the routes of server.js) on its two
// listeners: the home's run/bridge.sock, which Kelvo's own bridge client
// uses and without which the bridge cannot run, and TCP 127.0.0.1:45051 for
// tools of other makes, with the home's token unless LOCAL_AUTH is "off".
// A TCP port held by another process (a squatter) costs only that TCP side:
// a WARNING, and Kelvo's traffic goes on over the socket. Throws, with a
// plain reason, when the socket cannot be had.
import { bridgeSocket, prepareRunFolder, socketPathProblem } from './home-sockets.js';
import { LocalCallers } from './local-callers.js';
import { ensureLocalToken } from './local-token.js';
import { BRIDGE_HOST, BRIDGE_PORT, closeServer, createServer, listen, listenLocal } from './server.js';

// The routes of a BridgeCore.
export const routesOf = (core) => ({
  '/send': (body, { headers }) => core.handleSend(body, { idempotencyKey: headers['idempotency-key'] }),
  '/presence': (body) => core.handlePresence(body),
});

export async function openKelvoSide({ settings, routes, logger, port = BRIDGE_PORT }) {
  const home = settings.KELVO_HOME;
  const socketFile = bridgeSocket(home);
  const problem = socketPathProblem(socketFile) ?? socketPathProblem(settings.serviceSocket);
  if (problem) throw new Error(problem);
  const token = settings.LOCAL_AUTH === 'off' ? undefined : ensureLocalToken(home, logger);
  prepareRunFolder(home, logger);
  const local = createServer(routes, logger);
  await listenLocal(local, socketFile);
  const tcp = createServer(routes, logger, { callers: new LocalCallers({ serverHost: settings.SERVER_HOST, token, logger }) });
  let where = socketFile;
  try {
    await listen(tcp, port);
    where += ` and http://${BRIDGE_HOST}:${tcp.address().port} (${token ? 'with the home\'s token' : 'LOCAL_AUTH is off: no token'})`;
  } catch (error) {
    logger.warning(`The bridge's TCP side is not served (${error.message}): tools of other makes cannot reach it; Kelvo reaches the bridge over ${socketFile}`);
  }
  return {
    where,
    tcp,
    close: () => Promise.all([closeServer(local), closeServer(tcp)]),
  };
}
