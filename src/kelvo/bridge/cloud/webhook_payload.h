#pragma once
// What a verified webhook POST from Meta says (its body already read as
// JSON): entry[].changes[].value holds messages[] (each with `from`, `id`,
// `timestamp`, `type`, a part named by the type: `text {body}`,
// `audio {id, mime_type}`, `image {id, mime_type, sha256, caption}`,
// `document {id, mime_type, sha256, filename, caption}`, ...; and, for a
// reply, `context {from, id}`: the quoted message's id, never its text),
// statuses[] (delivery receipts of what this bridge sent), errors[] and
// metadata.phone_number_id. Reading keeps every message that has an id and
// a sender, of any kind (each one opens the chat's 24-hour window): a
// picture of any type as Image (Kelvo takes JPEG, PNG and WebP:
// is_picture_type()); a sticker, a video, an edit (whose shape Meta does
// not document) and the like as Other, with the words that say what it is. Everything else becomes a note for the log: statuses,
// messages without `from` (a username-only sender), changes for another
// phone number of the app, parts that are not what Meta sends. Captions and
// file names are made well-formed and bounded here. Text from the payload
// appears in notes only through logging::quoted(), never a message's own
// text, caption or file name. Never throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"

namespace kelvo::bridge::cloud {

enum class MessageKind { Text, Audio, Image, Document, Other };

struct IncomingMessage {
  std::string id;      // Meta's "wamid...."
  std::string sender;  // the digits of `from`
  MessageKind kind = MessageKind::Other;
  std::string type;        // as Meta names it: "text", "audio", "image", ...
  std::string text;        // Text: text.body
  std::string quoted_id;   // Text: context.id, the message it replies to ("" for none)
  std::string media_id;    // Audio, Image, Document: the medium's id
  std::string mime_type;   // without its parameters, in lower case ("audio/ogg", "application/pdf"; "" for a picture of none)
  std::string sha256;      // Image, Document: the bytes' digest as Meta gave it ("" for none)
  std::string caption;     // Image, Document ("" for none)
  std::string file_name;   // Document ("" for none)
  std::string left_out;    // Other: what it is, for the log ("a sticker", "a message of type \"video\"")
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
// In characters (code points), as the linked-device bridge bounds them.
inline constexpr std::size_t MAX_CAPTION_CHARACTERS = 4096;
inline constexpr std::size_t MAX_FILE_NAME_CHARACTERS = 255;
inline constexpr std::string_view PDF_TYPE = "application/pdf";

// Whether Kelvo takes pictures of this type: JPEG, PNG, WebP.
bool is_picture_type(std::string_view mime_type);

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

// A text from outside as this bridge keeps and carries it: well-formed
// UTF-8 (a bad byte sequence as U+FFFD), at most `characters` code points;
// a longer one is cut to one fewer and ends in "…".
std::string bounded_text(std::string_view text, std::size_t characters);

}  // namespace kelvo::bridge::cloud
