#pragma once
// Lists and maps laid out the way Python writes them in both json.dumps and
// str(): "[a, b]" and "{k: v}" with ", " between items and ": " after keys,
// member order kept. `key` writes a member name, `leaf` every other value.
// Iterative: the depth of a document costs heap, never stack.
#include <string>
#include <vector>

#include "kelvo/core/text/json.h"

namespace kelvo::core::text {

template <class Key, class Leaf>
void write_nested(std::string& out, const Json& value, const Key& key, const Leaf& leaf) {
  // The lists and maps being written, innermost last, each with its next member.
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  const Json* item = &value;
  while (true) {
    if (!item->is_structured()) {
      leaf(out, *item);
    } else {
      out += item->is_object() ? '{' : '[';
      open.push_back({item, item->cbegin()});
    }
    item = nullptr;
    while (item == nullptr && !open.empty()) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        out += top.container->is_object() ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (top.next != top.container->cbegin()) out += ", ";
      if (top.container->is_object()) {
        key(out, top.next.key());
        out += ": ";
      }
      item = &*top.next;
      ++top.next;
    }
    if (item == nullptr) return;
  }
}

}  // namespace kelvo::core::text
