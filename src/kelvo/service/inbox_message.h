#pragma once
// One owner's message as a webhook hands it to the inbox (inbox.h).
#include <optional>
#include <string>

namespace kelvo::service {

// An edit of an earlier message, known by the bridge's id of that message.
struct EditOf {
  std::string bridge_id;  // of the message edited
  std::string new_text;   // that message's text from now on, while its run has not begun
};

struct InboxMessage {
  std::string sender;  // as the webhook received it
  // As it enters the conversation: the message, a transcript, a picture's or
  // a document's frame. For an edit, what enters as a message of its own
  // when the edited one is not waiting any more (the edited frame).
  std::string text;
  std::optional<std::string> bridge_id;  // the bridge's id for it, when it sent one
  std::optional<EditOf> edit = std::nullopt;
};

}  // namespace kelvo::service
