// Kelvo's side of the bridge: POST /send and POST /presence on
// 127.0.0.1:45051, JSON in and out. Only loopback peers are served; a body
// over MAX_BODY_BYTES is refused (413) while it is read; a wrong path is 404,
// a wrong method 405. Handlers come from the core and never throw here.
import http from 'node:http';

export const BRIDGE_HOST = '127.0.0.1';
export const BRIDGE_PORT = 45051;
export const MAX_BODY_BYTES = 1024 * 1024;
export const MAX_CONNECTIONS = 256;
// Node's fetch and http agents keep a connection only when the hint leaves them time.
export const KEEP_ALIVE_MS = 30_000;

const LOOPBACK = new Set(['127.0.0.1', '::1', '::ffff:127.0.0.1']);

function reply(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

export function createServer(routes, logger) {
  const server = http.createServer({ requestTimeout: 30_000, headersTimeout: 10_000 }, (req, res) => {
    if (!LOOPBACK.has(req.socket.remoteAddress)) {
      reply(res, 403, { detail: 'Forbidden' });
      req.destroy();
      return;
    }
    const route = routes[req.url];
    if (!route) return reply(res, 404, { error: 'no such path' });
    if (req.method !== 'POST') return reply(res, 405, { error: 'use POST' }, { Allow: 'POST' });
    const chunks = [];
    let size = 0;
    let refused = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES && !refused) {
        refused = true;
        reply(res, 413, { error: `the body is over ${MAX_BODY_BYTES} bytes` }, { Connection: 'close' });
        req.destroy();
      } else if (!refused) {
        chunks.push(chunk);
      }
    });
    req.on('end', async () => {
      if (refused) return;
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        return reply(res, 400, { error: 'the body is not JSON' });
      }
      try {
        const { status, body: answer } = await route(body);
        reply(res, status, answer);
      } catch (error) {
        logger.error(`A request to ${req.url} failed: ${error.message}`);
        reply(res, 500, { error: 'internal error' });
      }
    });
    req.on('error', () => {});
  });
  server.keepAliveTimeout = KEEP_ALIVE_MS;
  server.maxConnections = MAX_CONNECTIONS;
  return server;
}

// Resolves once listening; rejects with a plain reason when the port is taken.
export function listen(server, port = BRIDGE_PORT, host = BRIDGE_HOST) {
  return new Promise((resolve, reject) => {
    const onError = (error) => {
      reject(new Error(error.code === 'EADDRINUSE'
        ? `${host}:${port} is in use (another bridge, or kelvo chat, listens there)`
        : `cannot listen on ${host}:${port}: ${error.message}`));
    };
    server.once('error', onError);
    server.listen(port, host, () => {
      server.off('error', onError);
      resolve();
    });
  });
}
