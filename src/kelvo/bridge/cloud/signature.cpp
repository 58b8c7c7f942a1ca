/*
 * Makes and checks keyed signatures of webhook bodies, and compares tokens by their hashes.
 * Checking decodes the header's hex into bytes, computes the HMAC again from the body and compares
 * the two digests. A failure inside OpenSSL comes out as an empty result, which the comparisons
 * treat as no match.
 */
#include "kelvo/bridge/cloud/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <optional>
#include "kelvo/core/text/hex.h"

namespace kelvo::bridge::cloud {
namespace {

constexpr std::string_view PREFIX = "sha256=";

std::optional<Digest> hmac(std::string_view key, std::string_view body) {
  Digest digest{};
  unsigned int length = 0;
  const unsigned char* made = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                   reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data(), &length);
  if (made == nullptr || length != DIGEST_BYTES) return std::nullopt;
  return digest;
}

}  // namespace

std::optional<Digest> sha256(std::string_view bytes) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != DIGEST_BYTES) {
    return std::nullopt;
  }
  return digest;
}

std::string signature_for(std::string_view app_secret, std::string_view body) {
  const auto digest = hmac(app_secret, body);
  return digest ? std::string(PREFIX) + core::text::to_hex(digest->data(), digest->size()) : std::string();
}

bool signature_matches(std::string_view app_secret, std::string_view body, std::string_view header) {
  // The exact length is settled here, 7 + 64 = 71 characters, so the loop below can index hex up
  // to 63 without a check of its own.
  if (app_secret.empty() || !header.starts_with(PREFIX) || header.size() != PREFIX.size() + 2 * DIGEST_BYTES) return false;
  const std::string_view hex = header.substr(PREFIX.size());
  Digest given{};
  for (std::size_t i = 0; i < DIGEST_BYTES; ++i) {
    // OPENSSL_hexchar2int gives a negative number for anything but a hex digit. "a3" becomes 10 *
    // 16 + 3 = 163.
    const int high = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[2 * i]));
    const int low = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[2 * i + 1]));
    if (high < 0 || low < 0) return false;
    given[i] = static_cast<unsigned char>(high * 16 + low);
  }
  const auto expected = hmac(app_secret, body);
  return expected && CRYPTO_memcmp(given.data(), expected->data(), DIGEST_BYTES) == 0;
}

bool same_token(std::string_view given, std::string_view expected) {
  // Without this an empty given token would equal an expected token that was not set.
  if (expected.empty()) return false;
  // Both digests are 32 bytes whatever the tokens' lengths, which CRYPTO_memcmp needs, as it takes
  // one length for both sides.
  const auto a = sha256(given);
  const auto b = sha256(expected);
  return a && b && CRYPTO_memcmp(a->data(), b->data(), DIGEST_BYTES) == 0;
}

}  // namespace kelvo::bridge::cloud
