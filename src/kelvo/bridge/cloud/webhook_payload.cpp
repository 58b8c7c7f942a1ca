#include "kelvo/bridge/cloud/webhook_payload.h"

#include <fmt/format.h>

#include <charconv>

namespace kelvo::bridge::cloud {
namespace {

namespace logging = core::logging;
using logging::Level;

constexpr std::size_t MAX_MIME_TYPE_BYTES = 100;
constexpr std::string_view ID_CHARACTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-=+/";

// The member, or nothing when `object` is no object or lacks it.
const Json* member_of(const Json& object, const char* name) {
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
  static const Json NONE;
  const Json* found = member_of(object, name);
  return found != nullptr && found->is_object() ? *found : NONE;
}

std::optional<std::int64_t> seconds_of(const Json& message) {
  const std::string text = text_of(message, "timestamp");
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0) return std::nullopt;
  return seconds;
}

std::string quoted_id(std::string_view id) { return logging::quoted(id, MAX_MESSAGE_ID_BYTES); }

class Reader {
 public:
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
    if (taken.type == "text") {
      if (const Json* body = member_of(object_or_null(message, "text"), "body"); body != nullptr && body->is_string()) {
        taken.kind = MessageKind::Text;
        taken.text = body->get<std::string>();
      }
    } else if (taken.type == "audio") {
      const Json& audio = object_or_null(message, "audio");
      if (const std::string media_id = text_of(audio, "id"); is_usable_media_id(media_id)) {
        taken.kind = MessageKind::Audio;
        taken.media_id = media_id;
        std::string mime = text_of(audio, "mime_type");
        mime = mime.substr(0, mime.find(';'));
        while (!mime.empty() && mime.back() == ' ') mime.pop_back();
        const bool plain = !mime.empty() && mime.size() <= MAX_MIME_TYPE_BYTES &&
                           mime.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789/.+-") == std::string::npos;
        taken.mime_type = plain ? mime : "audio/ogg";
      }
    }
    if (taken.kind == MessageKind::Other && (taken.type == "text" || taken.type == "audio")) {
      note(Level::Warning, fmt::format("Message {} from {} is not forwarded: its {} part is not what WhatsApp sends",
                                       quoted_id(taken.id), taken.sender, taken.type));
    }
    events.messages.push_back(std::move(taken));
  }

  void receipt(const Json& status) {
    const std::string id = quoted_id(text_of(status, "id"));
    const std::string state = logging::quoted(text_of(status, "status"), 20);
    const std::string to = logging::quoted(text_of(status, "recipient_id"), logging::QUOTED_SENDER);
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

bool is_phone_number(std::string_view text) {
  return !text.empty() && text.size() <= MAX_SENDER_DIGITS &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_usable_message_id(std::string_view id) {
  return !id.empty() && id.size() <= MAX_MESSAGE_ID_BYTES &&
         id.find_first_not_of(ID_CHARACTERS) == std::string_view::npos;
}

bool is_usable_media_id(std::string_view id) {
  return is_usable_message_id(id) && id.find_first_of("=+/") == std::string_view::npos && id != "." && id != "..";
}

WebhookEvents read_webhook_events(const Json& payload, std::string_view phone_number_id) {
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
