#pragma once
// What a verified webhook POST from Meta says (its body already read as
// JSON): entry[].changes[].value holds messages[] (each with `from`, `id`,
// `timestamp`, `type` and `text.body` or `audio {id, mime_type}`),
// statuses[] (delivery receipts of what this bridge sent), errors[] and
// metadata.phone_number_id. Reading keeps every message that has an id and
// a sender, of any kind (each one opens the chat's 24-hour window), and
// turns everything else into a note for the log: statuses, messages without
// `from` (a username-only sender), changes for another phone number of the
// app, parts that are not what Meta sends. Text from the payload appears in
// notes only through logging::quoted(), never a message's own text. Never throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"

namespace kelvo::bridge::cloud {

enum class MessageKind { Text, Audio, Other };

struct IncomingMessage {
  std::string id;      // Meta's "wamid...."
  std::string sender;  // the digits of `from`
  MessageKind kind = MessageKind::Other;
  std::string type;        // as Meta names it: "text", "audio", "image", ...
  std::string text;        // Text: text.body
  std::string media_id;    // Audio: audio.id
  std::string mime_type;   // Audio: without its parameters ("audio/ogg")
  std::optional<std::int64_t> timestamp;  // seconds since the epoch, when Meta gave one
};

struct LogNote {
  core::logging::Level level;
  std::string message;
};

struct WebhookEvents {
  std::vector<IncomingMessage> messages;  // in the payload's order
  std::vector<LogNote> notes;
};

inline constexpr std::size_t MAX_MESSAGE_ID_BYTES = 256;
inline constexpr std::size_t MAX_SENDER_DIGITS = 32;

// `phone_number_id`: this bridge's number; changes for another are dropped.
WebhookEvents read_webhook_events(const Json& payload, std::string_view phone_number_id);

// Whether `text` is a phone number as WhatsApp writes it: 1 to
// MAX_SENDER_DIGITS ASCII digits, nothing else.
bool is_phone_number(std::string_view text);
// Whether `id` can name a message in a log line and a JSON body: 1 to
// MAX_MESSAGE_ID_BYTES of letters, digits and "._-=+/" (Meta's ids are
// base64 after "wamid.").
bool is_usable_message_id(std::string_view id);
// Whether `id` can name a medium in a URL path: letters, digits, "._-" (Meta's are digits).
bool is_usable_media_id(std::string_view id);

}  // namespace kelvo::bridge::cloud
