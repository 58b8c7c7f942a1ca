/*
 * Rewrites text for a terminal in two passes, first joining line ends and then replacing control
 * characters code point by code point.
 */
#include "kelvo/core/text/terminal_text.h"

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::text {
namespace {

namespace text = core::text;

std::string shown(std::string_view from, bool keep_line_breaks) {
  std::string unified;
  unified.reserve(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    // A CR right before LF is dropped when line breaks are kept; one standing alone becomes U+FFFD
    // below.
    if (keep_line_breaks && from[i] == '\r' && i + 1 < from.size() && from[i + 1] == '\n') continue;
    unified += from[i];
  }
  std::string out;
  out.reserve(unified.size());
  text::for_each_code_point(unified, [&](char32_t c) {
    if (c == U'\n' || c == U'\t') {
      out += keep_line_breaks ? static_cast<char>(c) : ' ';
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      // Line feed and tab were taken out above. The range from 0x7f covers DEL and the C1
      // controls, among them U+009B, which can start a terminal sequence.
      text::append_utf8(out, U'\uFFFD');
    } else {
      text::append_utf8(out, c);
    }
  });
  return out;
}

}  // namespace

std::string terminal_text(std::string_view text) { return shown(text, true); }

std::string terminal_line(std::string_view text, std::size_t code_points) {
  return text::excerpt(shown(text, false), code_points);
}

}  // namespace kelvo::core::text
