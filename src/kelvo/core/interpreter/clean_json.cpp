#include "kelvo/core/interpreter/clean_json.h"

#include <re2/re2.h>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::interpreter {
namespace {

RE2::Options pattern_options() {
  RE2::Options options;  // UTF-8, leftmost-first (Perl) semantics
  options.set_dot_nl(true);
  options.set_log_errors(false);
  return options;
}

const RE2& fenced_object() {
  static const RE2 pattern("```(?:json)?[" + std::string(text::WHITE_SPACE_CLASS) + "]*(\\{.*?\\})[" +
                               std::string(text::WHITE_SPACE_CLASS) + "]*```",
                           pattern_options());
  return pattern;
}

const RE2& outermost_braces() {
  static const RE2 pattern("(\\{.*\\})", pattern_options());
  return pattern;
}

}  // namespace

// Each capture starts with "{" and ends with "}", so trimming it changes
// nothing and is skipped. Only the bounds of the whole match are asked of RE2:
// they come from its DFA alone, while asking for the group would run the
// slower NFA over the match.
std::string clean_json_response(std::string_view raw_text) {
  std::string repaired;
  if (!text::is_valid_utf8(raw_text)) {
    repaired = text::to_valid_utf8(raw_text);
    raw_text = repaired;
  }
  const re2::StringPiece input(raw_text.data(), raw_text.size());
  re2::StringPiece match;
  if (fenced_object().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) {
    // The fence, tag and white space before the capture hold no "{", and the
    // white space and fence after it hold no "}": the capture runs from the
    // first "{" to the last "}" of the match.
    const std::string_view whole(match.data(), match.size());
    const size_t open = whole.find('{');
    const size_t close = whole.rfind('}');
    return std::string(whole.substr(open, close - open + 1));
  }
  if (outermost_braces().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) {
    return std::string(match.data(), match.size());
  }
  return text::trim(raw_text);
}

}  // namespace kelvo::core::interpreter
