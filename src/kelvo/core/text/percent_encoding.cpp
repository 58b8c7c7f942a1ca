/*
 * Converts between bytes and their "%XX" form, one byte at a time. form_decoded only turns "+"
 * into blanks and leaves the rest to percent_decoded, which uses hex_value to refuse anything but
 * digits.
 */
#include "kelvo/core/text/percent_encoding.h"

namespace kelvo::core::text {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encoded(std::string_view text) {
  constexpr std::string_view KEPT = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()";
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    if (KEPT.find(c) != std::string_view::npos) {
      encoded += c;
      continue;
    }
    // Unsigned, because a negative char would give a negative index into HEX. The byte 0xC3 gives
    // 12 and 3, so "%C3".
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += HEX[byte >> 4];
    encoded += HEX[byte & 0x0f];
  }
  return encoded;
}

std::optional<std::string> percent_decoded(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    // The "%" and two more characters must remain, or the reads below would pass the end.
    if (encoded.size() - i < 3) return std::nullopt;
    const int high = hex_value(encoded[i + 1]);
    const int low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    // Decoded output is not looked at again: "%2541" gives "%41", not "A".
    i += 2;
  }
  return decoded;
}

std::optional<std::string> form_decoded(std::string_view encoded) {
  std::string blanks(encoded);
  for (char& c : blanks) {
    if (c == '+') c = ' ';  // an encoded "+" is "%2B", decoded after this
  }
  return percent_decoded(blanks);
}

}  // namespace kelvo::core::text
