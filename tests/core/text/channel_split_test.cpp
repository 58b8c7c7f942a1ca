/*
 * Tests split_for_channel, which cuts a long text into message parts, and whatsapp_length, the
 * measure its limit is counted in. One table pins the exact parts for each kind of break, a second
 * holds texts that offer no good break, and the last test cuts a long answer at the real channel
 * limit. They share expect_sound_split, which walks the original text alongside the parts, so
 * words lost at a cut are noticed even where no exact parts are written down.
 */
#include "kelvo/core/text/channel_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::text {
namespace {

// What every split promises: parts in order, each within the limit, valid
// UTF-8, never empty; between them only the white space dropped at the cut.
void expect_sound_split(const std::string& text, std::size_t limit, const std::vector<std::string>& parts) {
  // A failed ASSERT leaves only this helper, and the calling test goes on with its next case. Do
  // not pass a text of white space alone: it cannot meet both this check and the one for blank
  // parts.
  ASSERT_FALSE(parts.empty());
  std::size_t offset = 0;
  for (const std::string& part : parts) {
    EXPECT_LE(whatsapp_length(part), limit) << part;
    EXPECT_FALSE(trim(part).empty());
    EXPECT_TRUE(is_valid_utf8(part)) << part;
    // Searching from the end of the previous part enforces order and rules out overlap. For 30
    // blanks and "word", the part is found at 30, the gap before it is all blanks, and offset ends
    // at 34 with nothing left over.
    const std::size_t found = text.find(part, offset);
    ASSERT_NE(found, std::string::npos) << part;
    EXPECT_EQ(trim(text.substr(offset, found - offset)), "") << "only white space is dropped before: " << part;
    offset = found + part.size();
  }
  EXPECT_EQ(trim(text.substr(offset)), "");
}

struct Case {
  const char* what;
  std::string text;
  std::size_t limit;
  std::vector<std::string> parts;
};

TEST(ChannelSplit, CutsAtTheBestBreakWithinTheLimit) {
  const std::string family = "👨‍👩‍👧‍👦";  // one grapheme: four emoji and three joiners, 11 units
  // Some limits leave room for a longer part at a worse break. The Russian text could fill exactly
  // 25 units by ending at a space, yet it is cut after 21, where a sentence ends. Two families
  // take 22 units of 25 and a third would make 33. The bold span takes 27 units and would reach 32
  // with the word after it, so under a limit of 30 it stands alone.
  const std::vector<Case> cases = {
      {"a paragraph before a line",
       "Première ligne.\nDeuxième ligne.\n\nTroisième paragraphe ici.",
       40,
       {"Première ligne.\nDeuxième ligne.", "Troisième paragraphe ici."}},
      {"a line before a sentence",
       "Línea uno. Es larga\nLínea dos también\nLínea tres",
       40,
       {"Línea uno. Es larga\nLínea dos también", "Línea tres"}},
      {"a sentence before a space", "Привет мир. Как дела? Всё хорошо!", 25, {"Привет мир. Как дела?", "Всё хорошо!"}},
      {"white space before a word boundary", "naïve café résumé façade", 12, {"naïve café", "résumé", "façade"}},
      {"a word boundary where the script writes no spaces",
       "今日はとても良い天気ですね",
       8,
       {"今日はとても良い", "天気ですね"}},
      {"a grapheme, never inside one", family + family + family, 25, {family + family, family}},
      {"characters outside the BMP count two", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", 5, {"𝔘𝔫", "𝔦𝔠", "𝔬𝔡", "𝔢"}},
      {"not inside *bold* when a break outside it will do",
       "Intro text. *Bold words that span here* end.",
       30,
       {"Intro text.", "*Bold words that span here*", "end."}},
      {"not inside a ``` block when a line outside it will do",
       "Here:\n```\nline one\nline two\n```\nDone.",
       28,
       {"Here:", "```\nline one\nline two\n```", "Done."}},
      {"white space longer than the limit is dropped", std::string(30, ' ') + "word", 10, {"word"}},
      {"a text within the limit is its only part, unchanged", " hi \n", 10, {" hi \n"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> parts = split_for_channel(c.text, c.limit);
    EXPECT_EQ(parts, c.parts) << c.what;
    expect_sound_split(c.text, c.limit, parts);
  }
}

TEST(ChannelSplit, CutsInsideASpanOrACharacterOnlyWhenNothingElseFits) {
  std::string accents = "e";  // one grapheme of 31 code points
  // Each accent adds one unit, so this single grapheme measures 31 against a limit of 10 and has
  // to be cut inside.
  for (int i = 0; i < 30; ++i) accents += "\u0301";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"*one bold span far longer than the limit of this channel*", 20},
      {"```\n" + std::string(50, 'x') + "\n```", 16},
      {accents, 10},
      {"a\xff\xfe" + std::string(40, 'b'), 7},  // bytes that are not UTF-8 count one each
  };
  for (const auto& [text, limit] : cases) {
    const std::vector<std::string> parts = split_for_channel(text, limit);
    EXPECT_GT(parts.size(), 1u) << text;
    for (const std::string& part : parts) EXPECT_LE(whatsapp_length(part), limit);
    // The sound-split check wants valid UTF-8 in each part, which stray bytes cannot give, so that
    // text is held only to the limit and the number of parts.
    if (is_valid_utf8(text)) expect_sound_split(text, limit, parts);
  }
}

TEST(ChannelSplit, CountsAsWhatsAppDoes) {
  EXPECT_EQ(whatsapp_length("a😀é"), 4u);
  EXPECT_EQ(whatsapp_length(""), 0u);
  EXPECT_EQ(CLOUD_API_TEXT_LIMIT, 4096u);
  const std::string long_answer = [] {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "Paragraph " + std::to_string(i) + " of the *summary* — ✅ done.\n\n";
    return text;
  }();
  const std::vector<std::string> parts = split_for_channel(long_answer, CLOUD_API_TEXT_LIMIT);
  EXPECT_GT(parts.size(), 3u);
  expect_sound_split(long_answer, CLOUD_API_TEXT_LIMIT, parts);
  for (const std::string& part : parts)
    EXPECT_TRUE(trim(part).ends_with("done.")) << "every part ends with a paragraph";
}

}  // namespace
}  // namespace kelvo::core::text
