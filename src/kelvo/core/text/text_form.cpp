/*
 * Writes a Json value the way Python's str() would, and tells whether a value counts as unset.
 * to_text handles scalars itself and gives lists and maps to write_nested, with quoted_text for
 * the texts inside them. quoted_text asks is_printable, which rests on ICU's character categories,
 * what must be escaped.
 */
#include "kelvo/core/text/text_form.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cmath>
#include <cstdint>

#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/nested_writer.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::text {
namespace {

// Python's str.isprintable() for one character.
bool is_printable(char32_t c) {
  // The blank is itself a space separator, so it must be let through before the switch refuses
  // that category.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Only the names of the non-finite values differ from float_repr, which spells them as JSON output
// does.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return float_repr(value);
}

}  // namespace

std::string quoted_text(std::string_view utf8) {
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  // "it's" is put in double quotes and needs no escape. A text with both kinds gets single quotes,
  // and its single quotes are escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for_each_code_point(utf8, [&](char32_t c) {
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {  // NOLINT(bugprone-branch-clone): as \\x like below, but before the printable test
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x7f || is_printable(c)) {
      // Bytes below 0x7f skip the ICU look-up. Ill-formed input arrives as U+FFFD, which is
      // printable and so stays visible as that character.
      append_utf8(out, c);
    } else if (c < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  });
  out += quote;
  return out;
}

bool is_blank(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      // Negative zero equals 0.0 and is blank; NaN equals nothing and is not.
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return true;
}

std::string to_text(const Json& value) {
  switch (value.type()) {
    // Only a text standing alone goes out unquoted: "a" gives a, while a list holding it gives
    // ['a'].
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return float_text(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object: {
      // Inside a list or map, texts are quoted as Python's repr quotes them.
      std::string out;
      // write_nested opens inner lists and maps itself, so the leaf callback sees scalars only.
      // Its call back into to_text therefore goes one level deep, however deep the document is.
      write_nested(
          out, value, [](std::string& o, const std::string& key) { o += quoted_text(key); },
          [](std::string& o, const Json& leaf) { o += leaf.is_string() ? quoted_text(leaf.get_ref<const std::string&>()) : to_text(leaf); });
      return out;
    }
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "None";
}

}  // namespace kelvo::core::text
