#pragma once
// Lists and maps laid out the way Python writes them in both json.dumps and
// str(): "[a, b]" and "{k: v}" with ", " between items and ": " after keys,
// member order kept. `key` writes a member name, `leaf` every other value.
#include <string>

#include "kelvo/core/text/json.h"

namespace kelvo::core::text {

template <class Key, class Leaf>
void write_nested(std::string& out, const Json& value, const Key& key, const Leaf& leaf) {
  if (!value.is_structured()) {
    leaf(out, value);
    return;
  }
  const bool is_object = value.is_object();
  out += is_object ? '{' : '[';
  bool first = true;
  for (const auto& [name, member] : value.items()) {
    if (!first) out += ", ";
    first = false;
    if (is_object) {
      key(out, name);
      out += ": ";
    }
    write_nested(out, member, key, leaf);
  }
  out += is_object ? '}' : ']';
}

}  // namespace kelvo::core::text
