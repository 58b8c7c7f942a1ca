#pragma once
// How a secret (an API key) may appear in any text the program writes: never
// in full, never more than its last four characters.
#include <span>
#include <string>
#include <string_view>

namespace kelvo::core::text {

// The secret as shown back to the owner:
//   ""                          -> "(not set)"
//   shorter than 16 characters  -> its prefix and "…"        ("gsk_…", "…")
//   otherwise                   -> prefix, "…", last four     ("gsk_…1234")
// The prefix is the provider's marker: one to four ASCII letters and the
// first "_" or "-" ("gsk_", "tvly-", "sk-"), shown only when at least eight
// characters follow it; a secret without one shows none.
std::string mask_secret(std::string_view secret);

// `text` with every occurrence of each non-empty secret replaced by its
// masked form, longest secret first (so one that holds another goes whole).
std::string mask_secrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace kelvo::core::text
