// At most `maxConnections` open connections on one listener, kept fair under
// a flood: a newcomer over the cap closes the connection that has been idle
// longest with no request under way (one whose head is still arriving counts
// as idle since it opened), so idle or slow connections can never lock a
// caller out. Only when every connection has a request under way (each
// bounded by the server's request deadline) is the newcomer closed instead.
export function guardConnections(server, { maxConnections, onFull = () => {} }) {
  const idle = new Map(); // socket -> true, the longest idle first
  const busy = new Map(); // socket -> requests under way

  server.on('connection', (socket) => {
    if (idle.size + busy.size >= maxConnections) {
      const oldest = idle.keys().next().value;
      if (oldest === undefined) {
        onFull();
        socket.destroy();
        return;
      }
      idle.delete(oldest);
      oldest.destroy();
    }
    idle.set(socket, true);
    socket.once('close', () => {
      idle.delete(socket);
      busy.delete(socket);
    });
  });

  server.on('request', (req, res) => {
    const socket = req.socket;
    if (socket.destroyed) return;
    idle.delete(socket);
    busy.set(socket, (busy.get(socket) ?? 0) + 1);
    res.once('close', () => {
      const left = (busy.get(socket) ?? 1) - 1;
      if (socket.destroyed) return;
      if (left > 0) {
        busy.set(socket, left);
      } else {
        busy.delete(socket);
        idle.set(socket, true); // the newest idle: last to be closed
      }
    });
  });

  return { get open() { return idle.size + busy.size; } };
}
