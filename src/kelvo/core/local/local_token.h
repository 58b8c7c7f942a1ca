#pragma once
// The home's secret for its TCP routes: $KELVO_HOME/local.token, 32 random
// bytes as 64 lower-case hex characters (no newline), mode 0600. A local
// process of another make that may call a route which asks for it sends
// "Authorization: Bearer <token>". The token is never logged, printed or
// put into an error text. Never throws.
#include <cstddef>
#include <filesystem>
#include <string>

#include "kelvo/core/status/status.h"

namespace kelvo::core::local {

inline constexpr std::size_t LOCAL_TOKEN_CHARS = 64;

std::filesystem::path local_token_file(const std::filesystem::path& home);

// The token as the file holds it (blanks and line breaks around it left
// out). NotFound when there is none; IoError for a symbolic link or a file
// of another kind, Corrupt for one that does not hold 64 hex characters. A
// file that group or others may read is made 0600, with a WARNING.
Result<std::string> read_local_token(const std::filesystem::path& home);

// read_local_token(), or, when there is none, a new token written at once
// and whole: a temporary file of mode 0600 in the home, synced, then linked
// to its name only if no other process got there first (else that one's is
// read). The home must exist.
Result<std::string> ensure_local_token(const std::filesystem::path& home);

}  // namespace kelvo::core::local
