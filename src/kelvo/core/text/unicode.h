#pragma once
// Unicode rules on UTF-8 text, shared by every module. None of them fails on
// bad input: a byte sequence that is not valid UTF-8 reads as U+FFFD.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo::core::text {

// Calls `visit` with each code point of `utf8`, bad bytes as U+FFFD.
void for_each_code_point(std::string_view utf8, const std::function<void(char32_t)>& visit);

// Full case mapping, locale-independent ("İ" lowers to "i" + U+0307).
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// A key as a report label: "_" becomes " ", a letter that starts the text or
// follows a non-letter is upper (title) case, every other letter lower case.
// "favorite_color2go" -> "Favorite Color2Go".
std::string to_label(std::string_view utf8);

// Keeps the characters whose numeric type is Decimal or Digit, in order
// ("+44 (20) 7946-0958" -> "442079460958"; other scripts' digits are kept as they are).
std::string keep_digits(std::string_view utf8);

// White space as Python's str.isspace(): the ASCII set, U+001C..U+001F, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// The same set as the body of an RE2 character class (UTF-8 mode).
extern const std::string_view WHITE_SPACE_CLASS;

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view utf8);
// The length in bytes of the well-formed sequence that starts `utf8`; 0
// when it starts with an ill-formed one (or is empty).
std::size_t valid_sequence_length(std::string_view utf8);
// The text with every ill-formed byte sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view utf8);

// Removes white space (above) at both ends.
std::string trim(std::string_view utf8);

// How many code points the text has (a bad byte counts as one U+FFFD).
size_t code_point_count(std::string_view utf8);

// The first `count` code points of the text (all of it when shorter).
std::string first_code_points(std::string_view utf8, size_t count);

// The first `count` code points followed by "..." when the text was longer.
std::string excerpt(std::string_view utf8, size_t count);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace kelvo::core::text
