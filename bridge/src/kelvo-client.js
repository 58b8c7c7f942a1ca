// Posts spooled messages to `kelvo serve`'s webhooks, over its Unix socket
// only (run/kelvo.sock, or KELVO_SERVICE_SOCKET): a process squatting on
// Kelvo's TCP port while it is down never sees a message.
//   text:  POST /whatsapp/incoming/text  {"sender", "message", "id"}
//   audio: POST /whatsapp/incoming/audio raw bytes, X-Sender and X-Message-Id
// and says what the answer means for the spool entry:
//   'delivered' (any 2xx), 'retry' (503 busy, another 5xx, 408, 429, no
//   connection, a time-out) or 'rejected' (any other status: Kelvo will never
//   take it). Never throws.
import http from 'node:http';

export const TEXT_TIMEOUT_MS = 30_000;
// A voice note's answer waits for its transcription, failover included.
export const AUDIO_TIMEOUT_MS = 600_000;
export const MAX_ANSWER_BYTES = 64 * 1024;

export class KelvoClient {
  constructor({ socketPath }) {
    this.socketPath = socketPath;
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
  }

  close() { this.agent.destroy(); }

  post(entry, audioBytes) {
    if (entry.kind === 'audio') {
      return this.request('/whatsapp/incoming/audio', audioBytes, {
        'Content-Type': entry.mimetype || 'audio/ogg',
        'X-Sender': entry.sender,
        'X-Message-Id': entry.id,
      }, AUDIO_TIMEOUT_MS);
    }
    const body = Buffer.from(JSON.stringify({ sender: entry.sender, message: entry.message, id: entry.id }));
    return this.request('/whatsapp/incoming/text', body, { 'Content-Type': 'application/json' }, TEXT_TIMEOUT_MS);
  }

  request(path, body, headers, timeoutMs) {
    return new Promise((resolve) => {
      let settled = false;
      const done = (result) => {
        if (!settled) {
          settled = true;
          resolve(result);
        }
      };
      const req = http.request({
        socketPath: this.socketPath, path, method: 'POST', agent: this.agent,
        headers: { ...headers, Host: 'localhost', 'Content-Length': body.length },
      }, (res) => {
        const chunks = [];
        let size = 0;
        res.on('data', (chunk) => {
          size += chunk.length;
          if (size <= MAX_ANSWER_BYTES) chunks.push(chunk);
        });
        res.on('end', () => done(verdict(res.statusCode, Buffer.concat(chunks).toString('utf8'))));
        res.on('error', (error) => done({ outcome: 'retry', reason: error.message }));
      });
      req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer within ${timeoutMs / 1000} s`)));
      req.on('error', (error) => done({
        outcome: 'retry',
        reason: error.code === 'ENOENT' || error.code === 'ECONNREFUSED' ? `nothing listens on ${this.socketPath} (${error.code})` : error.code ?? error.message,
      }));
      req.end(body);
    });
  }
}

function verdict(status, text) {
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    answer = undefined;
  }
  if (status >= 200 && status < 300) return { outcome: 'delivered', status, answer };
  const reason = `HTTP ${status}${answer?.status ? ` (${answer.status})` : ''}`;
  if (status >= 500 || status === 408 || status === 429) return { outcome: 'retry', status, reason };
  return { outcome: 'rejected', status, reason };
}
