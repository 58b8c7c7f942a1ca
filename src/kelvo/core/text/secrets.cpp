#include "kelvo/core/text/secrets.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::text {
namespace {

constexpr std::size_t SHORT_SECRET = 16;  // characters; below this the end is not shown either
constexpr std::size_t SHOWN_END = 4;
constexpr std::size_t MAX_MARKER_LETTERS = 4;
constexpr std::size_t MIN_AFTER_MARKER = 8;  // a marker is only shown before a real secret

std::string_view marker_of(std::string_view secret) {
  std::size_t letters = 0;
  while (letters < secret.size() && letters <= MAX_MARKER_LETTERS &&
         std::isalpha(static_cast<unsigned char>(secret[letters])) != 0) {
    ++letters;
  }
  const bool marked = letters >= 1 && letters <= MAX_MARKER_LETTERS && letters + MIN_AFTER_MARKER < secret.size() &&
                      (secret[letters] == '_' || secret[letters] == '-');
  return marked ? secret.substr(0, letters + 1) : std::string_view();
}

}  // namespace

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return "(not set)";
  std::vector<char32_t> characters;
  for_each_code_point(secret, [&characters](char32_t c) { characters.push_back(c); });
  std::string shown(marker_of(secret));
  shown += "…";
  if (characters.size() < SHORT_SECRET) return shown;
  for (std::size_t i = characters.size() - SHOWN_END; i < characters.size(); ++i) append_utf8(shown, characters[i]);
  return shown;
}

std::string mask_secrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::string_view> longest_first;
  for (const auto& secret : secrets) {
    if (!secret.empty()) longest_first.push_back(secret);
  }
  if (longest_first.empty()) return std::string(text);
  std::sort(longest_first.begin(), longest_first.end(), [](auto a, auto b) { return a.size() > b.size(); });
  // One pass, so that a masked form is never searched again for another secret.
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto found = std::find_if(longest_first.begin(), longest_first.end(),
                                    [&](std::string_view secret) { return text.substr(at).starts_with(secret); });
    if (found == longest_first.end()) {
      out += text[at++];
    } else {
      out += mask_secret(*found);
      at += found->size();
    }
  }
  return out;
}

}  // namespace kelvo::core::text
