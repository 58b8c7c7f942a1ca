/*
 * Replaces secrets in a text by masks that keep at most a leading marker and the last few
 * characters. The SecretMask constructor builds its tables once. apply then scans a text from left
 * to right, passes most places with the first-byte tables, finds candidates in runs_ and lets
 * masked_run write what is shown. The tables refer to secrets by their index in secrets_, so that
 * list must not change after they are built.
 */
#include "kelvo/core/text/secrets.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::text {
namespace {

constexpr std::size_t SHORT_SECRET = 16;  // characters; below this the end is not shown either
constexpr std::size_t SHOWN_END = 4;
constexpr std::size_t MAX_MARKER_LETTERS = 4;
constexpr std::size_t MIN_AFTER_MARKER = 8;  // a marker is only shown before a real secret

// The loop may count one letter beyond the maximum, which is how five or more letters fail the
// test below. The size is compared before secret[letters] is read, so the index stays in range.
// "sk-12345678" has 2 letters and 2 + 8 < 11, so "sk-" is shown; one character less and nothing
// is.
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

std::vector<char32_t> code_points_of(std::string_view text) {
  std::vector<char32_t> characters;
  for_each_code_point(text, [&characters](char32_t c) { characters.push_back(c); });
  return characters;
}

// Whether the mask of `secret` shows its end: only a long one's.
bool shows_end(std::string_view secret) { return code_point_count(secret) >= SHORT_SECRET; }

std::string last_characters(std::string_view secret, std::size_t count) {
  const std::vector<char32_t> characters = code_points_of(secret);
  std::string shown;
  // std::min keeps the start from wrapping below zero when the secret has fewer characters than
  // `count`.
  for (std::size_t i = characters.size() - std::min(count, characters.size()); i < characters.size(); ++i) {
    append_utf8(shown, characters[i]);
  }
  return shown;
}

// The two bytes at `at` as one number, for the table of where runs start.
std::size_t pair_at(std::string_view text, std::size_t at) {
  // Unsigned bytes keep the number within the 65536 entries of run_starts_: "ab" gives 0x6162. The
  // caller must make sure that a byte follows the one at `at`.
  return static_cast<std::size_t>(static_cast<unsigned char>(text[at])) << 8 | static_cast<unsigned char>(text[at + 1]);
}

}  // namespace

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return "(not set)";
  std::string shown(marker_of(secret));
  shown += "…";
  if (shows_end(secret)) shown += last_characters(secret, SHOWN_END);
  return shown;
}

SecretMask::SecretMask(std::span<const std::string> secrets) {
  for (const std::string& secret : secrets) {
    // An empty secret has no first byte to index below, and a repeated one would list the same
    // places twice.
    if (!secret.empty() && std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
      secrets_.push_back(secret);
    }
  }
  for (std::uint32_t index = 0; index < secrets_.size(); ++index) {
    const std::string& secret = secrets_[index];
    if (secret.size() < MIN_SECRET_RUN) {
      short_secrets_.push_back(index);
      short_starts_[static_cast<unsigned char>(secret[0])] = true;
      continue;
    }
    // Every offset is entered, so a part cut from the middle is found too. A secret of 14 bytes
    // gives runs at offsets 0, 1 and 2.
    for (std::uint32_t offset = 0; offset + MIN_SECRET_RUN <= secret.size(); ++offset) {
      runs_[secret.substr(offset, MIN_SECRET_RUN)].push_back({index, offset});
      run_starts_[pair_at(secret, offset)] = true;
    }
  }
}

std::string SecretMask::apply(std::string_view text) const {
  if (secrets_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in `out`
  for (std::size_t at = 0; at < text.size();) {
    // The longest run of a secret that begins here.
    std::optional<Place> best;
    std::size_t best_length = 0;
    // The length test must come first, since pair_at reads two bytes. A set entry is only a hint;
    // the look-up of all MIN_SECRET_RUN bytes decides.
    if (at + MIN_SECRET_RUN <= text.size() && run_starts_[pair_at(text, at)]) {
      if (const auto found = runs_.find(text.substr(at, MIN_SECRET_RUN)); found != runs_.end()) {
        // The same run may occur in several secrets, or more than once in one. Each place is
        // extended byte by byte, and the longest wins; on a tie the first one stays.
        for (const Place& place : found->second) {
          const std::string& secret = secrets_[place.secret];
          std::size_t length = MIN_SECRET_RUN;
          while (at + length < text.size() && place.offset + length < secret.size() &&
                 text[at + length] == secret[place.offset + length]) {
            ++length;
          }
          if (length > best_length) {
            best = place;
            best_length = length;
          }
        }
      }
    }
    if (short_starts_[static_cast<unsigned char>(text[at])]) {
      for (const std::uint32_t index : short_secrets_) {
        const std::string& secret = secrets_[index];
        // A short secret is always shorter than a run found above, so this only picks the longest
        // short one where no run was found.
        if (secret.size() > best_length && text.substr(at).starts_with(secret)) {
          best = Place{index, 0};
          best_length = secret.size();
        }
      }
    }
    if (!best) {
      ++at;
      continue;
    }
    // Unmatched bytes are not copied one by one but in one piece, here before a mask or after the
    // loop.
    out.append(text.substr(copied, at - copied));
    out += masked_run(*best, best_length);
    // At least 1, since no stored secret is empty, so the scan always moves on.
    at += best_length;
    copied = at;
  }
  out.append(text.substr(copied));
  return out;
}

std::string SecretMask::masked_run(const Place& place, std::size_t length) const {
  const std::string& secret = secrets_[place.secret];
  // Short secrets always end here, as apply records them at offset 0 with their full length.
  if (place.offset == 0 && length == secret.size()) return mask_secret(secret);
  std::string shown(place.offset == 0 ? marker_of(secret) : std::string_view());
  shown += "…";
  if (place.offset + length == secret.size() && shows_end(secret)) shown += last_characters(secret, SHOWN_END);
  return shown;
}

std::string mask_secrets(std::string_view text, std::span<const std::string> secrets) {
  return SecretMask(secrets).apply(text);
}

}  // namespace kelvo::core::text
