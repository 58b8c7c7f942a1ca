/*
 * Reads and rebuilds UTF-8 text with ICU, putting U+FFFD in place of ill-formed bytes.
 * next_code_point is the decoding step shared by the visiting, counting and cutting functions, and
 * append_utf8 is its encoding counterpart. The validity checks and trim use ICU's macros directly,
 * because they must tell a bad byte from a genuine U+FFFD. Positions are int32_t as in ICU, so a
 * text must be shorter than 2 GiB.
 */
#include "kelvo/core/text/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>

namespace kelvo::core::text {
namespace {

// Decodes the code point at `pos`, advancing it; ill-formed bytes give U+FFFD.
char32_t next_code_point(std::string_view utf8, int32_t& pos) {
  UChar32 c;
  // Needs `pos` below the size. It moves `pos` on by at least one byte even when the input is
  // ill-formed, and the callers' loops rely on that to end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), pos, static_cast<int32_t>(utf8.size()), c);
  return c < 0 ? char32_t{0xfffd} : static_cast<char32_t>(c);
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view utf8) {
  // ICU's own conversion also maps ill-formed bytes to U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }

}  // namespace

// Must list the same characters as is_white_space; change both together. The plain blank after
// \\x1F is a member of the class, U+0020. The doubled backslashes leave the escapes for RE2 to
// read.
const std::string_view WHITE_SPACE_CLASS =
    "\\t\\n\\x0B\\f\\r\\x1C-\\x1F \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

void for_each_code_point(std::string_view utf8, const std::function<void(char32_t)>& visit) {
  int32_t pos = 0;
  const auto size = static_cast<int32_t>(utf8.size());
  while (pos < size) visit(next_code_point(utf8, pos));
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  // Surrogates and numbers above 0x10ffff have no UTF-8 form; the three bytes are U+FFFD.
  if (error) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
  }
}

// The root locale keeps results the same on every machine. Under Turkish rules, "I" would become a
// dotless "ı".
std::string to_lower(std::string_view utf8) { return to_utf8(from_utf8(utf8).toLower(icu::Locale::getRoot())); }

std::string to_upper(std::string_view utf8) { return to_utf8(from_utf8(utf8).toUpper(icu::Locale::getRoot())); }

// after_letter carries the state from one character to the next. In "favorite_color2go" the "_"
// and the "2" each reset it, so the "c" and the "g" after them become capitals.
std::string to_label(std::string_view utf8) {
  std::string out;
  bool after_letter = false;
  for_each_code_point(utf8, [&](char32_t c) {
    if (c == '_') c = ' ';
    const icu::UnicodeString single(static_cast<UChar32>(c));
    if (!is_letter(c)) {
      append_utf8(out, c);
    } else if (after_letter) {
      out += to_utf8(icu::UnicodeString(single).toLower(icu::Locale::getRoot()));
    } else {
      // Title case differs from upper case for some letters: U+01C6 becomes U+01C5, not U+01C4.
      // The result may also be longer than one character, as "ß" gives "Ss", so it is appended as
      // a string.
      out += to_utf8(icu::UnicodeString(single).toTitle(nullptr, icu::Locale::getRoot(),
                                                        U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT));
    }
    after_letter = is_letter(c);
  });
  return out;
}

std::string keep_digits(std::string_view utf8) {
  std::string out;
  // The owner check runs this on every request; a number in ASCII needs no ICU.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::copy_if(utf8.begin(), utf8.end(), std::back_inserter(out), [](char c) { return c >= '0' && c <= '9'; });
    return out;
  }
  for_each_code_point(utf8, [&out](char32_t c) {
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    // The superscript "²" has type Digit and is kept; "½" is merely Numeric and is dropped.
    if (type == U_NT_DECIMAL || type == U_NT_DIGIT) append_utf8(out, c);
  });
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_valid_utf8(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto size = static_cast<int32_t>(utf8.size());
  for (int32_t pos = 0; pos < size;) {
    // ASCII bytes are valid by themselves and need no decoding.
    if (bytes[pos] < 0x80) {
      ++pos;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, pos, size, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t valid_sequence_length(std::string_view utf8) {
  if (utf8.empty()) return 0;
  int32_t pos = 0;
  UChar32 c;
  // No sequence is longer than four bytes, so a longer text need not be looked at, and its size
  // cannot overflow the cast. "é" gives 2; the first two bytes of "€" alone give 0.
  U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), pos, static_cast<int32_t>(std::min<size_t>(utf8.size(), 4)), c);
  return c < 0 ? 0 : static_cast<std::size_t>(pos);
}

std::string to_valid_utf8(std::string_view utf8) {
  if (is_valid_utf8(utf8)) return std::string(utf8);
  std::string out;
  // The extra room is only a head start: U+FFFD takes three bytes where a bad byte took one, and
  // the string grows further if needed.
  out.reserve(utf8.size() + 16);
  for_each_code_point(utf8, [&out](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string trim(std::string_view utf8) {
  // Inward from both ends; a bad byte counts as text, not as white space.
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto size = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < size) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, size, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = size;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // `begin` is the lower limit, so this never steps back into what the first loop removed. For a
    // text of white space only, begin equals size, this loop does not run and the result is empty.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = previous;
  }
  // The cut falls between whole sequences; bad bytes left inside are replaced here.
  return to_valid_utf8(utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

size_t code_point_count(std::string_view utf8) {
  size_t count = 0;
  int32_t pos = 0;
  const auto size = static_cast<int32_t>(utf8.size());
  for (; pos < size; ++count) next_code_point(utf8, pos);
  return count;
}

std::string first_code_points(std::string_view utf8, size_t count) {
  std::string out;
  int32_t pos = 0;
  const auto size = static_cast<int32_t>(utf8.size());
  // Decoding stops at `count`, so a short cut from a long text stays cheap. The size test guards
  // each decoding step, and a count of 0 gives an empty text.
  for (size_t taken = 0; pos < size && taken < count; ++taken) append_utf8(out, next_code_point(utf8, pos));
  return out;
}

std::string excerpt(std::string_view utf8, size_t count) {
  std::string shown = first_code_points(utf8, count);
  if (shown.size() < utf8.size()) shown += "...";
  return shown;
}

}  // namespace kelvo::core::text
