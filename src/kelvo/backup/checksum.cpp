/*
 * Wraps one OpenSSL digest context: the constructor starts it, add() feeds it in order, and hex()
 * finalises it, so hex() is called once, after the last add().
 */
#include "kelvo/backup/checksum.h"

#include <openssl/evp.h>

#include <new>

#include "kelvo/core/text/hex.h"

namespace kelvo::backup {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::add(std::string_view bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw std::bad_alloc();
  return core::text::to_hex(digest, length);
}

// Upper-case digits are refused too, so text that passes can be compared with hex() as a plain
// string.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace kelvo::backup
