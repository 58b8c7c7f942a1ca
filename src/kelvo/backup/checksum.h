#pragma once
// SHA-256 over bytes that arrive in pieces (a file as it is read, an
// archive's entry as it is unpacked), as 64 lower-case hex digits. Never
// throws but for memory.
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kelvo::backup {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view bytes);
  // The digest of everything added; the object is done with after this.
  std::string hex();

 private:
  evp_md_ctx_st* context_;
};

// Whether `text` is 64 lower-case hex digits, as hex() writes them.
bool is_sha256_hex(std::string_view text);

}  // namespace kelvo::backup
