// The bounds of the media the bridge carries to Kelvo, and reading a
// medium's bytes within its bound.
export const MAX_AUDIO_BYTES = 32 * 1024 * 1024;
export const MAX_IMAGE_BYTES = 5 * 1024 * 1024;
export const MAX_DOCUMENT_BYTES = 10 * 1024 * 1024;

export class MediaTooLarge extends Error {}

// The bytes of `stream` (an async iterable of Buffers), at most `maxBytes`:
// beyond them the stream is destroyed and MediaTooLarge thrown, so no more
// than the bound (and one chunk) is ever held.
export async function readBounded(stream, maxBytes) {
  const chunks = [];
  let size = 0;
  try {
    for await (const chunk of stream) {
      size += chunk.length;
      if (size > maxBytes) throw new MediaTooLarge(`over the ${maxBytes} byte limit`);
      chunks.push(chunk);
    }
  } catch (error) {
    stream.destroy?.();
    throw error;
  }
  return Buffer.concat(chunks);
}
