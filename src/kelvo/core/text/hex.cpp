/*
 * Encodes bytes as hex digits, high half first, so 0x0f becomes "0f"; random_hex() fills a buffer
 * from OpenSSL and passes it through to_hex().
 */
#include "kelvo/core/text/hex.h"

#include <openssl/rand.h>

#include <vector>

namespace kelvo::core::text {

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    hex += DIGITS[bytes[i] >> 4];
    hex += DIGITS[bytes[i] & 0x0f];
  }
  return hex;
}

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> random(count);
  // RAND_bytes returns 1 only on success, so a buffer it failed to fill is never encoded.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return "";
  return to_hex(random.data(), random.size());
}

}  // namespace kelvo::core::text
