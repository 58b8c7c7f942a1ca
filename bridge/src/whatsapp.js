// The real WhatsApp library behind the bridge: its socket factory for
// connection.js and its media download for core.js. Nothing else imports
// the library's socket, so tests can run everything else on a fake.
import makeWASocket, { Browsers, downloadMediaMessage, makeCacheableSignalKeyStore } from '@whiskeysockets/baileys';

import { libraryLogger } from './log.js';

export function socketFactory(logger) {
  const library = libraryLogger(logger);
  return ({ state, getMessage }) => makeWASocket({
    auth: { creds: state.creds, keys: makeCacheableSignalKeyStore(state.keys, library) },
    logger: library,
    // A desktop identity: pairing codes are refused for others.
    browser: Browsers.macOS('Safari'),
    // The phone keeps its notifications while the bridge is connected.
    markOnlineOnConnect: false,
    syncFullHistory: false,
    getMessage: async (key) => getMessage?.(key),
  });
}

// (msg, sock) => the bytes of the message's media; an expired link is renewed through the phone.
export function mediaDownloader(logger) {
  const library = libraryLogger(logger);
  return (msg, sock) => downloadMediaMessage(msg, 'buffer', {}, { logger: library, reuploadRequest: sock.updateMediaMessage });
}
