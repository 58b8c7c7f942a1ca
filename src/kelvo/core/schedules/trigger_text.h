#pragma once
// Reading trigger texts as the scheduler's own patterns read them (Python
// regular expressions on str): a digit is any Unicode decimal digit, a case-
// blind [a-z] also takes İ ı ſ K, a word character is Python's \w. Pure; never
// throws.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelvo/core/schedules/trigger.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::schedules {

// The text as code points, ill-formed bytes as U+FFFD.
std::u32string code_points(std::string_view utf8);

// A Unicode decimal digit's value (0-9), or -1 for any other character.
int digit_value(char32_t c);

// The run of decimal digits at `pos`, at most `max_digits` of them; `pos`
// moves past it. The value saturates at 10^15, far beyond any valid field.
struct DigitRun {
  int64_t value = 0;
  size_t length = 0;
};
DigitRun read_digits(std::u32string_view text, size_t& pos, size_t max_digits = SIZE_MAX);

// Whether `c` is matched by [a-z] under IGNORECASE.
bool is_pattern_letter(char32_t c);
// Whether `c` is matched by `literal` (an ASCII letter or digit) under IGNORECASE.
bool matches_caseless(char32_t c, char literal);
// Python's \w: letters, numbers and "_".
bool is_word_character(char32_t c);

// Whether the pattern's "$" matches at `pos`: the end, or a last "\n".
bool at_pattern_end(std::u32string_view text, size_t pos);

// A value quoted for an error text: short, valid UTF-8, in Python's repr form.
std::string quote_for_error(std::string_view text);

// The error for a key of trigger_args that `trigger` ("a cron trigger")
// does not take; it names the key and the ones it takes.
TriggerError unknown_key(std::string_view key, std::string_view trigger, std::span<const std::string_view> keys);

// What a JSON value is, for an error text: numbers and booleans as written,
// a text quoted, otherwise only its kind ("a list", "a map", "null").
std::string describe_json(const Json& value);

}  // namespace kelvo::core::schedules
