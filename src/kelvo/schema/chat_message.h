#pragma once
// ChatMessage: one entry of a message list for the model. As JSON it is a map
// with exactly "role" ("system", "user" or "assistant") and "content".
#include <string>
#include <vector>

#include "kelvo/core/text/json.h"

namespace kelvo::schema {

struct ChatMessage {
  std::string role;
  std::string content;

  bool operator==(const ChatMessage&) const = default;
};

// {"role": ..., "content": ...}, in that order.
Json to_json(const ChatMessage& message);
// The list as a JSON array of such maps, order kept.
Json to_json(const std::vector<ChatMessage>& messages);

// Reads a stored entry: an object whose "role" and "content" are text; other
// members are ignored. Throws SchemaError otherwise.
ChatMessage chat_message_from_json(const Json& value);

}  // namespace kelvo::schema
