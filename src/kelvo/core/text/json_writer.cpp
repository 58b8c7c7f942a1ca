/*
 * Turns a Json value into one line of printable ASCII. to_json_text gives write_nested two
 * callbacks that append to the same string: write_string for member names and write_scalar for
 * every value that is not a list or map. write_scalar passes strings on to write_string and
 * fractions to float_repr, which rearranges the digits std::to_chars produces.
 */
#include "kelvo/core/text/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kelvo/core/text/nested_writer.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::text {
namespace {

void append_escape(std::string& out, char32_t unit) { out += fmt::format("\\u{:04x}", static_cast<unsigned>(unit)); }

void write_string(std::string& out, const std::string& value) {
  out += '"';
  for_each_code_point(value, [&out](char32_t c) {
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      default: break;
    }
    // The quote and the backslash have already returned above, so what is printable here needs no
    // escape. DEL (0x7f) lies outside the range and is escaped.
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      append_escape(out, c);
    } else {
      const char32_t offset = c - 0x10000;
      append_escape(out, 0xd800 + (offset >> 10));
      append_escape(out, 0xdc00 + (offset & 0x3ff));
    }
  });
  out += '"';
}

// Scalars; lists and maps are laid out by write_nested.
void write_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += float_repr(value.get<double>()); return;
    default: out += "null"; return;  // null, and binary values that parsing never produces
  }
}

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+17".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  // The "e" is there for every finite value, which is why NaN and the infinities must return
  // first. Zero comes as "0e+00" and ends as "0.0".
  const size_t e_pos = text.find('e');
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }

  // 1e16 gives "1e+16" and 0.000015 gives "1.5e-05": the exponent has at least two digits.
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  const int point = exponent + 1;  // digits before the decimal point
  // 0.0015 has digits "15" and exponent -3, so point is -2 and two zeros go in between.
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  // 1500 has digits "15" and point 4: two zeros fill up the whole part, then ".0" follows.
  if (static_cast<size_t>(point) >= digits.size()) {
    return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  }
  // 12.5 has digits "125" and point 2, so the split falls inside the digits.
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_nested(out, value, write_string, write_scalar);
  return out;
}

}  // namespace kelvo::core::text
