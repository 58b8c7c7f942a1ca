// The text a WhatsApp message carries for Kelvo: a text's own, or a
// picture's or document's caption; and the text of the message a reply
// quotes, from the library's copy of it (contextInfo.quotedMessage) or, when
// that holds none, from the texts the bridge kept by id (contextInfo.stanzaId).
// Texts from outside are made well-formed here (the library decodes UTF-8
// without checking it, so a lone surrogate can come: it becomes U+FFFD, and
// the text can always be sent as JSON or percent-encoded) and cut to a
// bound, never inside a surrogate pair.
import { normalizeMessageContent } from '@whiskeysockets/baileys';

// Bounds of the texts from outside, in characters (code points).
export const MAX_QUOTED_CHARS = 4096;
export const MAX_CAPTION_CHARS = 4096;
export const MAX_FILE_NAME_CHARS = 255;

const nonEmpty = (text) => typeof text === 'string' && text !== '';

export const wellFormed = (text) => (nonEmpty(text) ? text.toWellFormed() : undefined);

// The text of a message's content (wrappers such as ephemeral or edited taken off), if any.
export function textOf(message) {
  const content = normalizeMessageContent(message ?? undefined);
  if (!content) return undefined;
  return wellFormed([content.conversation, content.extendedTextMessage?.text, content.imageMessage?.caption, content.documentMessage?.caption].find(nonEmpty));
}

// `text` (well-formed) with at most `max` code points; a text that was longer ends in "…".
function cutText(text, max) {
  let points = 0;
  for (let i = 0; i < text.length; i += text.codePointAt(i) > 0xffff ? 2 : 1) {
    if (++points > max) {
      let end = 0;
      for (let kept = 0; kept < max - 1; kept += 1) end += text.codePointAt(end) > 0xffff ? 2 : 1;
      return `${text.slice(0, end)}…`;
    }
  }
  return text;
}

// `text` well-formed and cut at `max` code points, or undefined when it is not a text or empty.
export function boundedText(text, max) {
  const whole = wellFormed(text);
  return whole === undefined ? undefined : cutText(whole, max);
}

// The quoted text of a reply whose content carries `contextInfo`; `known(id)`
// gives a text the bridge kept. Undefined when the reply quotes nothing or
// nothing with a text.
export function quotedOf(contextInfo, known) {
  if (!contextInfo) return undefined;
  const stanzaId = contextInfo.stanzaId;
  return boundedText(textOf(contextInfo.quotedMessage) ?? (nonEmpty(stanzaId) ? known(stanzaId) : undefined), MAX_QUOTED_CHARS);
}
