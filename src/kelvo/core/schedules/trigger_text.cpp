/*
 * Decodes a text into code points, classifies them one at a time, and words the errors for input
 * that does not fit. Positions count code points of the decoded text, not bytes of the UTF-8. No
 * state is kept between calls: the caller owns the position, which read_digits moves and
 * at_pattern_end tests.
 */
#include "kelvo/core/schedules/trigger_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::schedules {
namespace {

constexpr int64_t SATURATED = 1'000'000'000'000'000;

// Outside ASCII, IGNORECASE lets exactly these match letters of a-z.
constexpr char32_t DOTTED_CAPITAL_I = 0x130, DOTLESS_I = 0x131, LONG_S = 0x17f, KELVIN = 0x212a;

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  text::for_each_code_point(utf8, [&out](char32_t c) { out += c; });
  return out;
}

int digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  // ASCII digits have already returned, so the rest of ASCII is turned away without asking ICU.
  if (c < 0x80 || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

DigitRun read_digits(std::u32string_view text, size_t& pos, size_t max_digits) {
  DigitRun run;
  while (pos < text.size() && run.length < max_digits) {
    const int digit = digit_value(text[pos]);
    if (digit < 0) break;
    // The bound is tested before multiplying: a value below 10^15 times ten plus nine still fits
    // int64_t, so no run of digits can overflow.
    run.value = run.value >= SATURATED ? SATURATED : run.value * 10 + digit;
    // Length counts leading zeros and digits past the bound: "007" gives value 7, length 3. Length
    // 0 means no digit stood at `pos`, which then has not moved.
    ++run.length;
    ++pos;
  }
  return run;
}

bool is_pattern_letter(char32_t c) {
  const char32_t lower = ascii_lower(c);
  return (lower >= 'a' && lower <= 'z') || c == DOTTED_CAPITAL_I || c == DOTLESS_I || c == LONG_S || c == KELVIN;
}

bool matches_caseless(char32_t c, char literal) {
  // Only `c` is folded, so a letter in `literal` must be lowercase; an uppercase one would never
  // match.
  if (ascii_lower(c) == static_cast<char32_t>(literal)) return true;
  switch (literal) {
    case 'i':
      return c == DOTTED_CAPITAL_I || c == DOTLESS_I;
    case 's':
      return c == LONG_S;
    case 'k':
      return c == KELVIN;
    default:
      return false;
  }
}

bool is_word_character(char32_t c) {
  if (c == '_') return true;
  const auto code = static_cast<UChar32>(c);
  switch (u_charType(code)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      // Takes numbers beyond the decimal digits too, such as ½; a combining accent has no numeric
      // type and is refused.
      return u_getIntPropertyValue(code, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
}

bool at_pattern_end(std::u32string_view text, size_t pos) {
  // For "5\n" both 1 and 2 are ends; for "5\n\n" position 1 is not.
  return pos == text.size() || (pos + 1 == text.size() && text[pos] == '\n');
}

std::string quote_for_error(std::string_view text) { return text::quoted_text(text::excerpt(text, 40)); }

TriggerError unknown_key(std::string_view key, std::string_view trigger, std::span<const std::string_view> keys) {
  return TriggerError(
      fmt::format("trigger_args: {} is not a key of {} ({})", quote_for_error(key), trigger, fmt::join(keys, ", ")));
}

std::string describe_json(const Json& value) {
  if (value.is_string()) return quote_for_error(value.get_ref<const std::string&>());
  if (value.is_array()) return "a list";
  if (value.is_object()) return "a map";
  if (value.is_null()) return "null";
  if (value.is_number() || value.is_boolean()) return text::to_text(value);
  return "a value of another kind";
}

}  // namespace kelvo::core::schedules
