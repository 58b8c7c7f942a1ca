#pragma once
// Bytes as hexadecimal text: digests, tokens. Never throws but for memory.
#include <cstddef>
#include <string>

namespace kelvo::core::text {

// `count` bytes in lower-case hex, two digits a byte.
std::string to_hex(const unsigned char* bytes, std::size_t count);

// `count` random bytes from OpenSSL's CSPRNG, in lower-case hex; "" when it
// cannot give them.
std::string random_hex(std::size_t count);

}  // namespace kelvo::core::text
