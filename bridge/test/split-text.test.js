// Cutting a long text into WhatsApp messages: at the best break of each
// kind, never inside a surrogate pair or, when avoidable, a formatting span.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { LINKED_DEVICE_TEXT_LIMIT, splitForChannel } from '../src/split-text.js';

// What every split promises: parts in order, each within the limit, no lone
// surrogate, never empty; between them only the white space dropped at the cut.
function assertSoundSplit(text, limit, parts) {
  assert.ok(parts.length > 0);
  let offset = 0;
  for (const part of parts) {
    assert.ok(part.length <= limit, `${part.length} > ${limit}`);
    assert.notEqual(part.trim(), '');
    assert.ok(part.isWellFormed(), 'no lone surrogate');
    const found = text.indexOf(part, offset);
    assert.ok(found >= 0, part);
    assert.equal(text.slice(offset, found).trim(), '', `only white space is dropped before ${part}`);
    offset = found + part.length;
  }
  assert.equal(text.slice(offset).trim(), '');
}

const family = '👨‍👩‍👧‍👦'; // one grapheme: four emoji and three joiners, 11 units

describe('splitForChannel', () => {
  const cases = [
    ['a paragraph before a line', 'Première ligne.\nDeuxième ligne.\n\nTroisième paragraphe ici.', 40,
      ['Première ligne.\nDeuxième ligne.', 'Troisième paragraphe ici.']],
    ['a line before a sentence', 'Línea uno. Es larga\nLínea dos también\nLínea tres', 40,
      ['Línea uno. Es larga\nLínea dos también', 'Línea tres']],
    ['a sentence before a space', 'Привет мир. Как дела? Всё хорошо!', 25, ['Привет мир. Как дела?', 'Всё хорошо!']],
    ['white space before a word boundary', 'naïve café résumé façade', 12, ['naïve café', 'résumé', 'façade']],
    ['a word boundary where the script writes no spaces', '今日はとても良い天気ですね', 8, ['今日はとても良い', '天気ですね']],
    ['a grapheme, never inside one', family + family + family, 25, [family + family, family]],
    ['never inside a surrogate pair', '𝔘𝔫𝔦𝔠𝔬𝔡𝔢', 5, ['𝔘𝔫', '𝔦𝔠', '𝔬𝔡', '𝔢']],
    ['not inside *bold* when a break outside it will do', 'Intro text. *Bold words that span here* end.', 30,
      ['Intro text.', '*Bold words that span here*', 'end.']],
    ['not inside a ``` block when a line outside it will do', 'Here:\n```\nline one\nline two\n```\nDone.', 28,
      ['Here:', '```\nline one\nline two\n```', 'Done.']],
    ['white space longer than the limit is dropped', `${' '.repeat(30)}word`, 10, ['word']],
    ['a text within the limit is its only part, unchanged', ' hi \n', 10, [' hi \n']],
  ];
  for (const [what, text, limit, parts] of cases) {
    test(what, () => {
      const got = splitForChannel(text, limit);
      assert.deepEqual(got, parts);
      assertSoundSplit(text, limit, got);
    });
  }

  test('cuts inside a span or a character only when nothing else fits', () => {
    const inputs = [
      ['*one bold span far longer than the limit of this channel*', 20],
      [`\`\`\`\n${'x'.repeat(50)}\n\`\`\``, 16],
      [`e${'\u0301'.repeat(30)}`, 10], // one grapheme of 31 code points
      ['😀'.repeat(20), 5], // an odd limit: a pair is never cut in two
    ];
    for (const [text, limit] of inputs) {
      const parts = splitForChannel(text, limit);
      assert.ok(parts.length > 1, text);
      assertSoundSplit(text, limit, parts);
    }
    assert.throws(() => splitForChannel('text', Number.NaN), TypeError);
  });

  test("a long answer at the linked device's limit: every part ends with a paragraph", () => {
    assert.equal(LINKED_DEVICE_TEXT_LIMIT, 65_536);
    let text = '';
    for (let i = 0; i < 3000; i += 1) text += `Paragraph ${i} of the *summary* — ✅ done.\n\n`;
    const parts = splitForChannel(text, LINKED_DEVICE_TEXT_LIMIT);
    assert.ok(parts.length > 1);
    assertSoundSplit(text, LINKED_DEVICE_TEXT_LIMIT, parts);
    for (const part of parts) assert.ok(part.trim().endsWith('done.'));
  });
});
