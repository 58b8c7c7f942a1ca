// A text too long for one WhatsApp message, cut into messages that fit.
//
// Length is a JavaScript string's length, UTF-16 code units, as WhatsApp's
// apps count a text (most emoji count two): never less than the count of
// code points, so a part that fits here fits however the other side counts.
//
// Each part is cut at the last break within the limit of the best kind
// there is: the end of a paragraph (a blank line), else of a line, else of a
// sentence, else white space, else a word boundary (where a script writes
// none), else a character (grapheme) boundary, else a code point boundary.
// A break inside a formatting span (*bold*, _italic_, ~strike~, `code`,
// ```block```) is taken only when no break of any kind lies outside one.
// The white space at a cut is dropped; no part is empty or only white space.
// Joining the parts with the dropped white space gives the text back. A
// text within the limit is its only part, unchanged. A cut never falls
// inside a surrogate pair. Time is linear in each part's length; throws only
// a TypeError for a limit that is not a number.

// WhatsApp's apps (and so a linked device) take texts up to this length.
export const LINKED_DEVICE_TEXT_LIMIT = 65_536;

// White space a line may break at: not the no-break spaces.
const BREAK_SPACE = /[\t\n\v\f\r \x1c-\x1f\x85\u1680\u2000-\u2006\u2008-\u200a\u2028\u2029\u205f\u3000]/;
// A letter or digit of a script that puts spaces between words: a marker next
// to one is inside a word (Chinese, Japanese, Thai and the like write none).
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const UNSPACED_SCRIPT = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}]/u;
const MARKERS = '*_~`';

const isBreakSpace = (ch) => ch !== undefined && BREAK_SPACE.test(ch);
const isWhiteSpace = (ch) => ch !== undefined && /\s/u.test(ch);
const isWordLetter = (ch) => ch !== undefined && LETTER_OR_DIGIT.test(ch) && !UNSPACED_SCRIPT.test(ch);
const isHigh = (code) => code >= 0xd800 && code <= 0xdbff;
const isLow = (code) => code >= 0xdc00 && code <= 0xdfff;

// The code point that ends before `pos`, and the one that starts at it.
function pointBefore(text, pos) {
  if (pos <= 0) return undefined;
  const low = text.charCodeAt(pos - 1);
  if (isLow(low) && pos >= 2 && isHigh(text.charCodeAt(pos - 2))) return text.slice(pos - 2, pos);
  return text[pos - 1];
}
function pointAt(text, pos) {
  if (pos >= text.length) return undefined;
  return String.fromCodePoint(text.codePointAt(pos));
}

// Spans of WhatsApp's formatting, outermost only, as sorted [begin, end) pairs.
function formattingSpans(text) {
  const canOpen = (i) => {
    const next = pointAt(text, i + 1);
    return next !== undefined && !isWhiteSpace(next) && next !== text[i] && !isWordLetter(pointBefore(text, i));
  };
  const canClose = (i) => {
    const previous = pointBefore(text, i);
    return previous !== undefined && !isWhiteSpace(previous) && !isWordLetter(pointAt(text, i + 1));
  };
  const closers = new Map([...MARKERS].map((m) => [m, []]));
  for (let i = 0; i < text.length; i += 1) {
    const list = closers.get(text[i]);
    if (list && (text[i] === '`' || canClose(i))) list.push(i);
  }
  const cursors = new Map([...MARKERS].map((m) => [m, 0]));
  const spans = [];
  let lineEnd = 0;
  for (let i = 0; i < text.length;) {
    if (i >= lineEnd) {
      lineEnd = text.indexOf('\n', i);
      if (lineEnd < 0) lineEnd = text.length;
    }
    if (text.startsWith('```', i)) {
      const close = text.indexOf('```', i + 3);
      if (close >= 0) {
        spans.push([i, close + 3]);
        i = close + 3;
        continue;
      }
    }
    const list = closers.get(text[i]);
    if (list && (text[i] === '`' || canOpen(i))) {
      let cursor = cursors.get(text[i]);
      while (cursor < list.length && list[cursor] <= i) cursor += 1;
      cursors.set(text[i], cursor);
      if (cursor < list.length && list[cursor] < lineEnd) {
        spans.push([i, list[cursor] + 1]);
        i = list[cursor] + 1;
        continue;
      }
    }
    i += 1;
  }
  return spans;
}

// The last index of a sorted list at or below `value`, or -1.
function lastAtOrBelow(list, value, at = (x) => x) {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (at(list[mid]) <= value) low = mid + 1; else high = mid;
  }
  return low - 1;
}

class Breaks {
  constructor(text) {
    this.text = text;
    this.spans = formattingSpans(text);
    this.paragraphs = [];
    this.lines = [];
    this.spaces = [];
    // The start of every run of white space, by what the run holds.
    for (let i = 0; i < text.length;) {
      if (!isBreakSpace(text[i])) { i += 1; continue; }
      let end = i;
      let newlines = 0;
      while (end < text.length && isBreakSpace(text[end])) {
        if (text[end] === '\n') newlines += 1;
        end += 1;
      }
      if (newlines >= 2) this.paragraphs.push(i);
      if (newlines >= 1) this.lines.push(i);
      this.spaces.push(i);
      i = end;
    }
    this.segments = {};
  }

  inside(pos) {
    const index = lastAtOrBelow(this.spans, pos - 1, ([begin]) => begin);
    return index >= 0 && pos > this.spans[index][0] && pos < this.spans[index][1];
  }

  usable(content, b, avoidSpans) { return b > content && !(avoidSpans && this.inside(b)); }

  lastListed(list, content, end, avoidSpans) {
    for (let index = lastAtOrBelow(list, end); index >= 0 && list[index] > content; index -= 1) {
      if (this.usable(content, list[index], avoidSpans)) return list[index];
    }
    return undefined;
  }

  lastBoundary(granularity, content, end, avoidSpans) {
    this.segments[granularity] ??= new Intl.Segmenter('en', { granularity }).segment(this.text);
    const segments = this.segments[granularity];
    // A boundary is where a segment starts; `end` is one when a segment starts there.
    let b = segments.containing(end).index;
    while (b > content) {
      if (this.usable(content, b, avoidSpans)) return b;
      b = segments.containing(b - 1).index;
    }
    return undefined;
  }

  // The end of the next part, which starts at `pos` and may reach `end`.
  cut(pos, end) {
    const content = Math.min(skipSpace(this.text, pos), end);
    for (const avoidSpans of [true, false]) {
      const found = this.lastListed(this.paragraphs, content, end, avoidSpans)
        ?? this.lastListed(this.lines, content, end, avoidSpans)
        ?? this.lastBoundary('sentence', content, end, avoidSpans)
        ?? this.lastListed(this.spaces, content, end, avoidSpans)
        ?? this.lastBoundary('word', content, end, avoidSpans)
        ?? this.lastBoundary('grapheme', content, end, avoidSpans);
      if (found !== undefined) return found;
      if (end > content && (!avoidSpans || !this.inside(end))) return end;
    }
    return end;
  }
}

function skipSpace(text, pos) {
  while (pos < text.length && isBreakSpace(text[pos])) pos += 1;
  return pos;
}

function trimSpaceBack(text, begin, end) {
  while (end > begin && isBreakSpace(text[end - 1])) end -= 1;
  return end;
}

// The parts of `text`, in order, each at most `limit` UTF-16 units long (a limit below 2 counts as 2).
export function splitForChannel(text, limit) {
  if (!Number.isFinite(limit)) throw new TypeError(`the limit must be a number, not ${limit}`);
  limit = Math.max(2, Math.floor(limit));
  if (text.length <= limit) return [text];
  const breaks = new Breaks(text);
  const parts = [];
  for (let pos = 0; pos < text.length;) {
    let end = pos + limit;
    if (end >= text.length) {
      parts.push(text.slice(pos));
      break;
    }
    if (isHigh(text.charCodeAt(end - 1)) && isLow(text.charCodeAt(end))) end -= 1;
    const cut = breaks.cut(pos, end);
    const partEnd = trimSpaceBack(text, pos, cut);
    if (partEnd > pos) parts.push(text.slice(pos, partEnd));
    pos = skipSpace(text, cut);
  }
  return parts;
}
