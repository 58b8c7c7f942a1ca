#pragma once
// Reading JSON that comes from outside the process: model answers, peers'
// bodies, the settings file, stored values. One rule for all of them:
// documents nested deeper than MAX_JSON_DEPTH lists and maps are refused
// while parsing, like a syntax error, so no later step (record building,
// writing, destruction) can recurse without bound on hostile input.
// Error texts never quote the input: a secret may sit next to the fault.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo/core/status/status.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::text {

inline constexpr int MAX_JSON_DEPTH = 512;

class JsonReadError : public Error {
 public:
  JsonReadError(const std::string& what, std::size_t byte, std::string member)
      : Error(Code::InvalidInput, what), byte_(byte), member_(std::move(member)) {}
  // 1-based offset of the byte at which reading stopped (0 when unknown).
  std::size_t byte() const { return byte_; }
  // The name of the top-level member whose value was being read when reading
  // stopped; "" outside any. It comes from the input: check it against the
  // names you know before showing it.
  const std::string& member() const { return member_; }

 private:
  std::size_t byte_;
  std::string member_;
};

// The document, or JsonReadError whose text says what kind of problem and
// where ("syntax error at line 1, column 12: invalid literal", "nesting
// deeper than 512 levels at line 3, column 7", ...).
Json read_json(std::string_view text);

// The document, or nothing on any failure.
std::optional<Json> try_read_json(std::string_view text);

}  // namespace kelvo::core::text
