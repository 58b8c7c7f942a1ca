#pragma once
// How a secret (an API key) may appear in any text the program writes: never
// in full, never more than its last four characters, and never a run of
// MIN_SECRET_RUN or more of its consecutive characters either (a provider that
// echoes a key cut short, "bad key gsk_TESTKEY_ZERO_0000000...").
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo::core::text {

// Bytes: the characters of the ASCII keys providers issue.
inline constexpr std::size_t MIN_SECRET_RUN = 12;

// The secret as shown back to the owner:
//   ""                          -> "(not set)"
//   shorter than 16 characters  -> its prefix and "…"        ("gsk_…", "…")
//   otherwise                   -> prefix, "…", last four     ("gsk_…1234")
// The prefix is the provider's marker: one to four ASCII letters and the
// first "_" or "-" ("gsk_", "tvly-", "sk-"), shown only when at least eight
// characters follow it; a secret without one shows none.
std::string mask_secret(std::string_view secret);

// Masks a fixed set of secrets in any text, built once for many texts (every
// log line goes through one). Wherever a text holds a secret whole, or any
// run of at least MIN_SECRET_RUN consecutive characters of one, the longest
// such run at the leftmost place is replaced, and the scan goes on after it:
//   the whole secret        -> mask_secret(secret)
//   a part of it            -> "…", after the marker when the part begins the
//                              secret, before the last four when it ends a
//                              secret mask_secret shows them of
// so a part never shows more than the whole secret's mask. A secret shorter
// than MIN_SECRET_RUN is masked only whole. The cost per text is one table
// look-up per byte, and a comparison only where a run of a secret may start.
class SecretMask {
 public:
  SecretMask() = default;
  explicit SecretMask(std::span<const std::string> secrets);

  bool empty() const { return secrets_.empty(); }
  std::string apply(std::string_view text) const;

 private:
  struct Place {
    std::uint32_t secret;  // index into secrets_
    std::uint32_t offset;  // where the run begins in it
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
  };

  std::string masked_run(const Place& place, std::size_t length) const;

  std::vector<std::string> secrets_;  // non-empty, each once
  // Every MIN_SECRET_RUN-byte run of every secret that long, and where it is.
  std::unordered_map<std::string, std::vector<Place>, Hash, std::equal_to<>> runs_;
  // Which first two bytes such a run has, and which first byte a shorter
  // secret has: most places of a text are passed at once.
  std::vector<bool> run_starts_ = std::vector<bool>(1u << 16);
  std::array<bool, 256> short_starts_{};
  std::vector<std::uint32_t> short_secrets_;  // matched whole only
};

// `text` with every secret of `secrets` masked as SecretMask does.
std::string mask_secrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace kelvo::core::text
