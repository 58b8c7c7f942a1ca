// Posts spooled messages to `kelvo serve`'s webhooks, over its Unix socket
// only (run/kelvo.sock, or KELVO_SERVICE_SOCKET): a process squatting on
// Kelvo's TCP port while it is down never sees a message.
//   text:     POST /whatsapp/incoming/text  {"sender", "message", "id",
//             "quoted"?, "edits"?}
//   audio:    POST /whatsapp/incoming/audio raw bytes, X-Sender, X-Message-Id
//   image:    POST /whatsapp/incoming/image raw bytes, X-Sender,
//             X-Message-Id, X-Caption?, Content-Type
//   document: POST /whatsapp/incoming/document raw bytes (none for a
//             document that is not a PDF), X-Sender, X-Message-Id,
//             X-File-Name?, X-Caption?, Content-Type (as WhatsApp gave it)
//   a picture or a PDF left out for its size or type: its route with an
//             empty body, its headers and X-Left-Out ("too-large", with
//             X-Size when its size is known, or "unsupported-type")
// Captions and file names are percent-encoded UTF-8 (encodeURIComponent).
// Says what the answer means for the spool entry:
//   'delivered' (any 2xx), 'retry' (503 busy, another 5xx, 408, 429, no
//   connection, a time-out) or 'rejected' (any other status: Kelvo will never
//   take it). Never throws.
import http from 'node:http';

export const TEXT_TIMEOUT_MS = 30_000;
// A medium's answer waits for its transcription, description or reading, failover included.
export const MEDIA_TIMEOUT_MS = 600_000;
export const MAX_ANSWER_BYTES = 64 * 1024;

const MEDIA_PATHS = { audio: '/whatsapp/incoming/audio', image: '/whatsapp/incoming/image', document: '/whatsapp/incoming/document' };
const DEFAULT_TYPES = { audio: 'audio/ogg', image: 'image/jpeg', document: 'application/octet-stream' };

// The headers of a medium's post beyond the sender and id, left out when empty.
function mediaHeaders(entry) {
  const headers = { 'Content-Type': entry.mimetype || DEFAULT_TYPES[entry.kind] };
  if (entry.file_name) headers['X-File-Name'] = encodeURIComponent(entry.file_name);
  if (entry.caption) headers['X-Caption'] = encodeURIComponent(entry.caption);
  if (entry.left_out) headers['X-Left-Out'] = entry.left_out;
  if (entry.left_out && Number.isSafeInteger(entry.size)) headers['X-Size'] = String(entry.size);
  return headers;
}

export class KelvoClient {
  constructor({ socketPath }) {
    this.socketPath = socketPath;
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
  }

  close() { this.agent.destroy(); }

  // `media`: the entry's bytes, when it has them.
  post(entry, media) {
    if (Object.hasOwn(MEDIA_PATHS, entry.kind)) {
      return this.request(MEDIA_PATHS[entry.kind], media ?? Buffer.alloc(0), {
        ...mediaHeaders(entry),
        'X-Sender': entry.sender,
        'X-Message-Id': entry.id,
      }, MEDIA_TIMEOUT_MS);
    }
    const { sender, message, id, quoted, edits } = entry;
    const body = Buffer.from(JSON.stringify({ sender, message, id, quoted, edits }));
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
