/*
 * Trims, cuts and compares views of the caller's text without copying, so a returned view is valid
 * only as long as that text.
 */
#include "kelvo/core/http/header_words.h"

#include <algorithm>

namespace kelvo::core::http {

std::string_view without_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // A non-blank was found above, so find_last_not_of finds one too.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool same_token(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Without a semicolon find gives npos, and substr keeps the whole value.
std::string_view first_word(std::string_view value) { return without_blanks(value.substr(0, value.find(';'))); }

}  // namespace kelvo::core::http
