#pragma once
// Meta's webhook signature: the header X-Hub-Signature-256 holds "sha256="
// and the hex HMAC-SHA256 of the raw body keyed with the app secret.
// Comparisons take the same time whatever the bytes (OpenSSL's
// CRYPTO_memcmp), so no guess can be refined by timing. Never throws.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::bridge::cloud {

inline constexpr std::string_view SIGNATURE_HEADER = "X-Hub-Signature-256";

inline constexpr std::size_t DIGEST_BYTES = 32;
using Digest = std::array<unsigned char, DIGEST_BYTES>;

// The SHA-256 of `bytes`; nothing when OpenSSL cannot make it.
std::optional<Digest> sha256(std::string_view bytes);

// "sha256=" + 64 lower-case hex digits.
std::string signature_for(std::string_view app_secret, std::string_view body);

// True only when `header` is "sha256=" and 64 hex digits (either case) that
// are the body's HMAC; false for an empty secret or a missing header.
bool signature_matches(std::string_view app_secret, std::string_view body, std::string_view header);

// Whether two tokens are equal, compared through their digests, so neither
// their bytes nor their lengths show in the time taken.
bool same_token(std::string_view given, std::string_view expected);

}  // namespace kelvo::bridge::cloud
