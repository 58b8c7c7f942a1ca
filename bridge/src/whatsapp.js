// The real WhatsApp library behind the bridge: its socket factory for
// connection.js and its media download for core.js. Nothing else imports
// the library's socket, so tests can run everything else on a fake.
import makeWASocket, { Browsers, downloadMediaMessage, makeCacheableSignalKeyStore } from '@whiskeysockets/baileys';

import { libraryLogger } from './log.js';
import { readBounded } from './media.js';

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

// (msg, sock, maxBytes) => the bytes of the message's media, read as they
// come and given up beyond maxBytes (MediaTooLarge); an expired link is
// renewed through the phone.
export function mediaDownloader(logger) {
  const library = libraryLogger(logger);
  return async (msg, sock, maxBytes) => readBounded(
    await downloadMediaMessage(msg, 'stream', {}, { logger: library, reuploadRequest: sock.updateMediaMessage }),
    maxBytes,
  );
}
