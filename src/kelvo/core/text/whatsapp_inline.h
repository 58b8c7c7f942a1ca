#pragma once
// One line's inline Markdown (emphasis, strike, links, code spans) in
// WhatsApp's syntax: the inline half of to_whatsapp_markup, whose header
// states the rules. Lines are converted one at a time; a pair never spans
// two. Linear in the line; nested spans beyond MAX_NESTING stay as written.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::core::text {

struct InlineStyle {
  bool single_star_is_italic = false;  // the text writes its bold as ** or __
  bool inside_bold = false;            // a heading or a header cell: bold markers are dropped
};

inline constexpr std::size_t MAX_NESTING = 8;

// A letter or digit of a script that puts spaces between words: a marker
// next to one is inside a word. Chinese, Japanese, Thai and the like write
// words without spaces, so "**重要**です" still pairs.
bool is_word_letter(char32_t c);

// Appends the converted line to `out`. Returns whether the line held a bold
// pair written the Markdown way (** or __, or three of either).
bool convert_inline(std::string_view line, const InlineStyle& style, std::string& out);

}  // namespace kelvo::core::text
