/*
 * Decodes base64 with OpenSSL and trims what the padding added.
 */
#include "support/encodings.h"

#include <openssl/evp.h>


namespace kelvo::testing {

std::string decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return "";
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return "";
  bytes.resize(static_cast<std::size_t>(length));
  // EVP_DecodeBlock counts padding as zero bytes: `QQ==` gives three bytes, of which two are
  // dropped, leaving `A`.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace kelvo::testing
