/*
 * Writes chat messages as JSON, singly or as an array, and reads a single one back.
 */
#include "kelvo/schema/chat_message.h"

#include "kelvo/schema/members.h"

namespace kelvo::schema {

Json to_json(const ChatMessage& message) {
  Json out = Json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  return out;
}

Json to_json(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const auto& message : messages) out.push_back(to_json(message));
  return out;
}

ChatMessage chat_message_from_json(const Json& value) {
  constexpr std::string_view record = "ChatMessage";
  require_object(value, record);
  // Braces evaluate left to right, so when both members are bad the error names "role".
  return ChatMessage{required_text(value, "role", record), required_text(value, "content", record)};
}

}  // namespace kelvo::schema
