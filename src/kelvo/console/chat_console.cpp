#include "kelvo/console/chat_console.h"

#include <istream>
#include <ostream>

#include "kelvo/core/text/unicode.h"

namespace kelvo::console {

std::optional<InputLine> StreamConsole::read_line() {
  InputLine line;
  bool any = false;
  for (char c; in_.get(c);) {
    any = true;
    if (c == '\n') break;
    if (line.text.size() < MAX_LINE_BYTES) {
      line.text += c;
    } else {
      line.too_long = true;
    }
  }
  if (!any) return std::nullopt;
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return line;
}

void StreamConsole::write(std::ostream& stream, const std::string& text) {
  std::lock_guard lock(mutex_);
  stream << text << '\n' << std::flush;
}

std::string without_control_characters(const std::string& typed) {
  std::string kept;
  kept.reserve(typed.size());
  core::text::for_each_code_point(typed, [&kept](char32_t c) {
    if (c == U'\t' || (c >= 0x20 && c != 0x7f && (c < 0x80 || c >= 0xa0))) core::text::append_utf8(kept, c);
  });
  return kept;
}

}  // namespace kelvo::console
