/*
 * Pins down the text helpers by literal input and expected output: case mapping, labels made from
 * keys, digit filtering, trimming, cutting by code points and reading bad UTF-8. The helpers are
 * called directly and share no state, so the tests can run in any order. The table tests stream
 * the input into the failure message, so a failing row names itself.
 */
#include "kelvo/core/text/unicode.h"

#include <gtest/gtest.h>

namespace kelvo::core::text {
namespace {

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_lower("/IDENTITY"), "/identity");
  EXPECT_EQ(to_lower("İstanbul"), "i\u0307stanbul");  // i + combining dot above
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("schedules"), "SCHEDULES");
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");  // final sigma
}

TEST(Unicode, LabelRule) {
  // A letter after an underscore or another non-letter is raised and the other letters are
  // lowered: HOME_city gives Home City, and the g after the 2 in color2go is raised too.
  // Underscores become spaces one for one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bot_name", "Bot Name"},
      {"response_type", "Response Type"},
      {"favorite_color2go", "Favorite Color2Go"},
      {"HOME_city", "Home City"},
      {"x", "X"},
      {"__", "  "},
      {"éLAN_vital", "Élan Vital"},
      {"o'neil", "O'Neil"},
      {"", ""},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(to_label(key), label) << key;
}

TEST(Unicode, DigitFilterKeepsDecimalAndDigitTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+44 (20) 7946-0958", "442079460958"},
      {"923001234567@s.whatsapp.net", "923001234567"},
      {"٣٤٥", "٣٤٥"},        // Arabic-Indic digits are decimal digits
      {"x²", "²"},           // superscript two has numeric type Digit
      {"½ Ⅻ", ""},          // numeric but neither Decimal nor Digit
      {"no digits", ""},
  };
  for (const auto& [input, digits] : cases) EXPECT_EQ(keep_digits(input), digits) << input;
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n\x0b\f\r\x1c\x1d\x1e\x1f hi \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"), "hi");
  EXPECT_EQ(trim("\u200bzero width stays\u200b"), "\u200bzero width stays\u200b");
  EXPECT_EQ(trim("  a  b  "), "a  b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200b'));
}

TEST(Unicode, FirstCodePointsNeverSplitsACharacter) {
  EXPECT_EQ(first_code_points("😀😀😀", 2), "😀😀");
  EXPECT_EQ(first_code_points("short", 30), "short");
  EXPECT_EQ(first_code_points("abc", 0), "");
}

TEST(Unicode, BadBytesReadAsReplacementCharacter) {
  const std::string bad = "a\xff\xc3(\xed\xa0\x80z";  // stray byte, truncated pair, surrogate
  for (const auto& out : {to_lower(bad), to_upper(bad), to_label(bad), trim(bad), first_code_points(bad, 100)}) {
    EXPECT_EQ(out.find('\xff'), std::string::npos);
    EXPECT_NE(out.find("\uFFFD"), std::string::npos);
  }
  // The literal is split because a hex escape takes in every hex digit that follows: \xff2 would
  // be one escape, not a byte and the digit 2.
  EXPECT_EQ(keep_digits("1\xff" "2"), "12");
}

}  // namespace
}  // namespace kelvo::core::text
