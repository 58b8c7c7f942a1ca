/*
 * Turns the JSON of one webhook post into messages to pass on and notes for the log.
 * read_webhook_events() walks the entries and hands each change to a Reader, which checks the
 * field and the phone number and then sends messages to take() and delivery states to receipt().
 * Both add to the one `events` member, so what was read before a failure is kept. The lookup
 * helpers answer a missing member or one of the wrong kind with null or "", which lets the code
 * above them read nested parts without checking each level.
 */
#include "kelvo/bridge/cloud/webhook_payload.h"

#include <fmt/format.h>

#include <charconv>

#include "kelvo/core/text/unicode.h"

namespace kelvo::bridge::cloud {
namespace {

namespace logging = core::logging;
using logging::Level;

constexpr std::size_t MAX_MIME_TYPE_BYTES = 127;
// A longer digest is dropped whole by digest_of(), not cut, since part of a digest could match
// nothing.
constexpr std::size_t MAX_DIGEST_BYTES = 128;
// Shared by message ids, media ids and digests, so a character added here is let into all three,
// unless is_usable_media_id() rules it out again.
constexpr std::string_view ID_CHARACTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-=+/";

// The member, or nothing when `object` is no object or lacks it.
const Json* member_of(const Json& object, const char* name) {
  // Without this check find() would be asked of an array, a text or a null, which the payload may
  // hold anywhere. The pointer returned leads into `object` and lasts no longer than it does.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found != object.end() ? &*found : nullptr;
}

// The member as a text; "" when absent or of another kind.
std::string text_of(const Json& object, const char* name) {
  const Json* found = member_of(object, name);
  return found != nullptr && found->is_string() ? found->get<std::string>() : "";
}

const Json* list_of(const Json& object, const char* name) {
  const Json* found = member_of(object, name);
  return found != nullptr && found->is_array() ? found : nullptr;
}

const Json& object_or_null(const Json& object, const char* name) {
  // One null value that outlives the calls, so that a reference can be returned even when nothing
  // is found. member_of() finds nothing in it, so text_of(object_or_null(message, "context"),
  // "id") is simply "" for a message without a context.
  static const Json NONE;
  const Json* found = member_of(object, name);
  return found != nullptr && found->is_object() ? *found : NONE;
}

std::optional<std::int64_t> seconds_of(const Json& message) {
  const std::string text = text_of(message, "timestamp");
  std::int64_t seconds = 0;
  // from_chars() stops at the first character that is no digit and still reports success, hence
  // the test of `end`: "1700000000" is taken, "1700000000x" is not. It does accept a minus sign,
  // so "-5" has to be refused by the test of the value. A timestamp sent as a JSON number comes
  // out of text_of() as "" and counts as none.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0) return std::nullopt;
  return seconds;
}

std::string quoted_id(std::string_view id) { return logging::quoted(id, MAX_MESSAGE_ID_BYTES); }

// A media type as a header carries it: without its parameters, in lower
// case; `fallback` when what is given is none.
std::string plain_type(std::string given, std::string_view fallback) {
  // Without a ';' find() gives npos and the whole text stays. "Audio/OGG; codecs=opus" becomes
  // "Audio/OGG" here and "audio/ogg" after the lower-casing; a space left inside the type fails
  // the character test below and brings the fallback.
  given = given.substr(0, given.find(';'));
  while (!given.empty() && given.back() == ' ') given.pop_back();
  given.erase(0, given.find_first_not_of(' '));
  for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool plain = !given.empty() && given.size() <= MAX_MIME_TYPE_BYTES &&
                     given.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789/.+-") == std::string::npos;
  return plain ? given : std::string(fallback);
}

// A digest as Meta writes it (hex or base64); "" for anything else.
std::string digest_of(const Json& part) {
  const std::string given = text_of(part, "sha256");
  const bool usable = given.size() <= MAX_DIGEST_BYTES &&
                      given.find_first_not_of(ID_CHARACTERS) == std::string::npos;
  return usable ? given : "";
}

class Reader {
 public:
  // Keeps a view, not a copy: the caller's phone number id must outlive the Reader.
  explicit Reader(std::string_view phone_number_id) : phone_number_id_(phone_number_id) {}

  void change(const Json& change) {
    const std::string field = text_of(change, "field");
    if (field != "messages") {
      note(Level::Debug, fmt::format("A webhook change of field {} was left out", logging::quoted(field, 40)));
      return;
    }
    const Json& value = object_or_null(change, "value");
    if (!value.is_object()) {
      note(Level::Warning, "A webhook change without a value was left out");
      return;
    }
    const std::string number_id = text_of(object_or_null(value, "metadata"), "phone_number_id");
    // A change that names no phone number is read as one for this bridge; a different number alone
    // has it left out.
    if (!number_id.empty() && number_id != phone_number_id_) {
      note(Level::Warning, fmt::format("A webhook event for another phone number (id {}) was left out; this bridge serves {}",
                                       logging::quoted(number_id, 40), phone_number_id_));
      return;
    }
    if (const Json* messages = list_of(value, "messages")) {
      for (const Json& message : *messages) take(message);
    }
    if (const Json* statuses = list_of(value, "statuses")) {
      for (const Json& status : *statuses) receipt(status);
    }
    if (const Json* errors = list_of(value, "errors")) {
      for (const Json& error : *errors) note(Level::Warning, "WhatsApp reported a problem: " + problem_of(error));
    }
  }

  WebhookEvents events;

 private:
  void note(Level level, std::string message) { events.notes.push_back({level, std::move(message)}); }

  // Builds one line from whatever the error holds. Title "A", message "B", details "C" and code 7
  // give "A: B (C)" quoted, then " (code 7)"; a message that equals the title is not repeated. The
  // code stays outside the quoting because it is read as an integer and cannot carry text from the
  // payload.
  static std::string problem_of(const Json& error) {
    std::string words = text_of(error, "title");
    if (const std::string message = text_of(error, "message"); !message.empty() && message != words) {
      words += words.empty() ? message : ": " + message;
    }
    if (const std::string more = text_of(object_or_null(error, "error_data"), "details"); !more.empty()) {
      words += " (" + more + ")";
    }
    if (words.empty()) words = "no words given";
    std::string code;
    if (const Json* number = member_of(error, "code"); number != nullptr && number->is_number_integer()) {
      code = fmt::format(" (code {})", number->get<std::int64_t>());
    }
    return logging::quoted(words, logging::QUOTED_BODY) + code;
  }

  void take(const Json& message) {
    IncomingMessage taken;
    taken.id = text_of(message, "id");
    taken.type = text_of(message, "type");
    const std::string from = text_of(message, "from");
    if (!is_usable_message_id(taken.id)) {
      note(Level::Warning, "A webhook message without a usable id was left out");
      return;
    }
    if (from.empty()) {
      note(Level::Warning, fmt::format("Message {} is not forwarded: WhatsApp gave no phone number for its sender "
                                       "(a sender known by username only)", quoted_id(taken.id)));
      return;
    }
    if (!is_phone_number(from)) {
      note(Level::Warning, fmt::format("Message {} is not forwarded: its sender {} is not a phone number",
                                       quoted_id(taken.id), logging::quoted(from, logging::QUOTED_SENDER)));
      return;
    }
    taken.sender = from;
    taken.timestamp = seconds_of(message);
    // The type names the member that holds the content, so an "image" message is read from its
    // "image" member. When that is missing, `part` is null and the message stays
    // MessageKind::Other.
    const Json& part = object_or_null(message, taken.type.c_str());
    if (taken.type == "text") {
      if (const Json* body = member_of(part, "body"); body != nullptr && body->is_string()) {
        taken.kind = MessageKind::Text;
        taken.text = body->get<std::string>();
        // A reply whose quoted id is unusable is still kept, as a plain text with an empty
        // quoted_id.
        if (const std::string quoted = text_of(object_or_null(message, "context"), "id"); is_usable_message_id(quoted)) {
          taken.quoted_id = quoted;
        }
      }
    } else if (const std::string media_id = text_of(part, "id"); carried(taken.type) && is_usable_media_id(media_id)) {
      taken.media_id = media_id;
      medium(taken, part);
    }
    // The kind is still Other when no branch above accepted the part. For a carried type that
    // means a malformed part, for example an image without a usable id, and earns a warning; a
    // video gets none. Either way the message is added below with `left_out` filled in.
    if (taken.kind == MessageKind::Other && taken.left_out.empty()) {
      if (carried(taken.type)) {
        note(Level::Warning, fmt::format("Message {} from {} is not forwarded: its {} part is not what WhatsApp sends",
                                         quoted_id(taken.id), taken.sender, taken.type));
      }
      taken.left_out = taken.type == "sticker" ? "a sticker"
                                               : "a message of type " + logging::quoted(taken.type.empty() ? "unknown" : taken.type, 40);
    }
    events.messages.push_back(std::move(taken));
  }

  // The kinds Kelvo is given.
  static bool carried(std::string_view type) {
    return type == "text" || type == "audio" || type == "image" || type == "document";
  }

  // The medium of a voice note, a picture or a document, its id taken.
  static void medium(IncomingMessage& taken, const Json& part) {
    const std::string given = text_of(part, "mime_type");
    // Audio returns before the digest and the caption are read, so both stay empty for it even if
    // the payload has them.
    if (taken.type == "audio") {
      taken.kind = MessageKind::Audio;
      taken.mime_type = plain_type(given, "audio/ogg");
      return;
    }
    taken.sha256 = digest_of(part);
    taken.caption = bounded_text(text_of(part, "caption"), MAX_CAPTION_CHARACTERS);
    if (taken.type == "document") {
      taken.kind = MessageKind::Document;
      taken.mime_type = plain_type(given, "application/octet-stream");
      taken.file_name = bounded_text(text_of(part, "filename"), MAX_FILE_NAME_CHARACTERS);
      return;
    }
    taken.kind = MessageKind::Image;
    // No type is guessed for a picture: an empty one fails is_picture_type(), while a made-up JPEG
    // would pass.
    taken.mime_type = plain_type(given, "");
  }

  void receipt(const Json& status) {
    const std::string id = quoted_id(text_of(status, "id"));
    const std::string state = logging::quoted(text_of(status, "status"), 20);
    const std::string to = logging::quoted(text_of(status, "recipient_id"), logging::QUOTED_SENDER);
    // Compares the text as received, since `state` has already been through quoted() for the log.
    if (text_of(status, "status") != "failed") {
      note(Level::Debug, fmt::format("Message {} to {}: {}", id, to, state));
      return;
    }
    std::string why;
    if (const Json* errors = list_of(status, "errors"); errors != nullptr && !errors->empty()) why = problem_of(errors->front());
    note(Level::Warning, fmt::format("WhatsApp could not deliver message {} to {}: {}", id, to, why.empty() ? "no reason given" : why));
  }

  std::string_view phone_number_id_;
};

}  // namespace

bool is_picture_type(std::string_view mime_type) {
  return mime_type == "image/jpeg" || mime_type == "image/png" || mime_type == "image/webp";
}

std::string bounded_text(std::string_view text, std::size_t characters) {
  std::string valid = core::text::to_valid_utf8(text);
  if (core::text::code_point_count(valid) <= characters) return valid;
  // One place is kept for the "…": with a limit of 255, a text of 300 code points becomes its
  // first 254 and the ellipsis, while one of exactly 255 is returned above unchanged. Counting
  // follows to_valid_utf8(), so replaced bytes count as the characters they became.
  return core::text::first_code_points(valid, characters > 0 ? characters - 1 : 0) + "…";
}

bool is_phone_number(std::string_view text) {
  return !text.empty() && text.size() <= MAX_SENDER_DIGITS &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_usable_message_id(std::string_view id) {
  return !id.empty() && id.size() <= MAX_MESSAGE_ID_BYTES &&
         id.find_first_not_of(ID_CHARACTERS) == std::string_view::npos;
}

bool is_usable_media_id(std::string_view id) {
  // Stricter than a message id because this one goes into a URL path: '/' would split it, '+' and
  // '=' can be read differently there, and "." or ".." would be taken as a path step.
  return is_usable_message_id(id) && id.find_first_of("=+/") == std::string_view::npos && id != "." && id != "..";
}

WebhookEvents read_webhook_events(const Json& payload, std::string_view phone_number_id) {
  // Declared outside the try block so that the catch can add its note to the events gathered so
  // far and still return them.
  Reader reader(phone_number_id);
  try {
    const Json* entries = list_of(payload, "entry");
    if (text_of(payload, "object") != "whatsapp_business_account" || entries == nullptr) {
      reader.events.notes.push_back({Level::Warning, "A webhook post that is not a WhatsApp Business event was left out"});
      return reader.events;
    }
    for (const Json& entry : *entries) {
      if (const Json* changes = list_of(entry, "changes")) {
        for (const Json& change : *changes) reader.change(change);
      }
    }
  } catch (const std::exception& e) {
    reader.events.notes.push_back({Level::Error, std::string("A webhook post could not be read whole: ") + e.what()});
  }
  return reader.events;
}

}  // namespace kelvo::bridge::cloud
