#pragma once
// A text too long for one WhatsApp message, cut into messages that fit.
//
// Length is counted in UTF-16 code units, as WhatsApp's apps count a text (a
// character outside the Basic Multilingual Plane, most emoji, counts two):
// never less than the count of code points, so a part that fits here fits
// however the other side counts characters.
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
// inside a UTF-8 sequence. Never fails; time is linear in each part's length.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::core::text {

// Meta's Cloud API refuses a text body longer than this.
inline constexpr std::size_t CLOUD_API_TEXT_LIMIT = 4096;

// The length of the text as WhatsApp counts it (a byte that is not UTF-8 counts one).
std::size_t whatsapp_length(std::string_view utf8);

// The parts of `text`, in order, each at most `limit` long (a limit below 2 counts as 2).
std::vector<std::string> split_for_channel(std::string_view text, std::size_t limit);

}  // namespace kelvo::core::text
