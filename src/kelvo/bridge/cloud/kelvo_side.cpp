/*
 * Answers Kelvo's send and presence requests, checking the body's shape first, then that the
 * recipient is the owner, before anything reaches the provider. The "to" of a request serves only
 * as that permission check: the actual recipient is owner_.reply_id(). A send with a key runs
 * through answered_, which hands send_to_owner the list of ids already sent, so a repeated try can
 * resume. Presence requests that show typing take turns on typing_.
 */
#include "kelvo/bridge/cloud/kelvo_side.h"

#include <fmt/format.h>

#include "kelvo/bridge/cloud/webhook_payload.h"
#include "kelvo/core/text/channel_split.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::bridge::cloud {
namespace {

namespace logging = core::logging;

constexpr std::string_view SEND_SHAPE = R"(the body must be {"to": "<digits>@s.whatsapp.net", "text": "..."})";
constexpr std::string_view PRESENCE_SHAPE =
    R"(the body must be {"to": "<digits>@s.whatsapp.net", "state": "composing" or "paused"})";

Answer error_answer(int status, std::string_view words) { return json_answer(status, Json{{"error", words}}); }

// The member when it is a text that is not empty.
const Json* recipient_of(const Json& body) {
  // The pointer leads into `body`, which must therefore outlive it.
  const auto to = body.find("to");
  return to != body.end() && to->is_string() && !to->get_ref<const std::string&>().empty() ? &*to : nullptr;
}

// Unlike recipient_of, this accepts an empty string: {"text": ""} yields "", while a missing or
// non-string member yields nothing.
std::optional<std::string> member_text(const Json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The phone number a chat names: "<digits>@s.whatsapp.net" or the digits
// alone; nothing for any other form (a group, a LID, a broadcast).
std::optional<std::string_view> phone_number_of(std::string_view chat) {
  // Without an '@', `at` is npos and substr(0, npos) is the whole text, so bare digits pass
  // through unchanged. The result is a view into `chat`.
  const auto at = chat.find('@');
  if (at != std::string_view::npos && chat.substr(at + 1) != whatsapp::USER_SERVER) return std::nullopt;
  const std::string_view digits = chat.substr(0, at);
  if (!is_phone_number(digits)) return std::nullopt;
  return digits;
}

// Used for log lines only; the provider is given the bare id.
std::string chat_id(const std::string& id) { return id + "@" + std::string(whatsapp::USER_SERVER); }

}  // namespace

KelvoSide::KelvoSide(const CloudSettings& settings, const GraphClient& graph, ChatWindows& windows, const Owner& owner,
                     RecentTexts& texts)
    : settings_(settings), graph_(graph), windows_(windows), owner_(owner), texts_(texts) {}

// `to` must come from recipient_of, because get_ref throws on anything but a string. An empty
// result means the caller may go on.
std::optional<Answer> KelvoSide::refused(const Json& to) const {
  const std::string& chat = to.get_ref<const std::string&>();
  const auto number = phone_number_of(chat);
  if (number && owner_.is_owner(*number)) return std::nullopt;
  const std::string shown = logging::quoted(chat, logging::QUOTED_SENDER);
  refusals_.log(logging::Level::Warning,
                fmt::format("Refused to write to {}: Kelvo writes only to its owner (MASTER_NUMBER)", shown));
  return error_answer(403, fmt::format("Kelvo writes only to its owner; {} is not MASTER_NUMBER", shown));
}

Answer KelvoSide::send(std::string_view raw_body, std::string_view idempotency_key) const {
  // An unreadable body becomes a null Json, which is not an object, so it ends in the same 400 as
  // a wrong shape.
  const Json body = core::text::try_read_json(raw_body).value_or(Json());
  const Json* to = body.is_object() ? recipient_of(body) : nullptr;
  const auto text = body.is_object() ? member_text(body, "text") : std::nullopt;
  if (to == nullptr || !text) return error_answer(400, SEND_SHAPE);
  // Comes before the key is looked at, so a refused request leaves nothing recorded under it.
  if (auto refusal = refused(*to)) return std::move(*refusal);
  // Without a key the list lives for this call alone, and a repeated request sends every part
  // again.
  if (idempotency_key.empty()) {
    std::vector<std::string> taken;
    return send_to_owner(*text, taken);
  }
  if (idempotency_key.size() > MAX_IDEMPOTENCY_KEY_BYTES) {
    return error_answer(400, fmt::format("the Idempotency-Key is longer than {} bytes", MAX_IDEMPOTENCY_KEY_BYTES));
  }
  return answered_.once(std::string(idempotency_key),
                        [&](std::vector<std::string>& taken) { return send_to_owner(*text, taken); });
}

// `taken` must stem from the same text, since its size is used as an index into the parts. With
// three parts and two ids in it, the loop starts at n = 2 and sends only "part 3 of 3".
Answer KelvoSide::send_to_owner(const std::string& text, std::vector<std::string>& taken) const {
  const std::vector<std::string> parts = core::text::split_for_channel(text, core::text::CLOUD_API_TEXT_LIMIT);
  const auto of_parts = [&parts](std::size_t n) {
    return parts.size() > 1 ? fmt::format(" (part {} of {})", n + 1, parts.size()) : std::string();
  };
  for (std::size_t n = taken.size(); n < parts.size(); ++n) {
    // Recipient and window are read anew for each part, since either may change during a long
    // send: one part can go as plain text and the next as a template.
    const std::string chat = owner_.reply_id();
    const bool open = windows_.is_open(chat);
    if (!open && settings_.WHATSAPP_TEMPLATE_NAME.empty()) {
      logging::error(fmt::format("Message to {} not sent{}: {}", chat_id(chat), of_parts(n), NO_TEMPLATE));
      return error_answer(409, NO_TEMPLATE);
    }
    const auto sent = open ? graph_.send_text(chat, parts[n]) : graph_.send_template(chat, parts[n]);
    if (!sent.ok()) {
      logging::error(fmt::format("Sending to {} failed{}: {}", chat_id(chat), of_parts(n), sent.status().message()));
      return error_answer(502, fmt::format("the WhatsApp Cloud API did not take the message{}: {}", of_parts(n),
                                           sent.status().message()));
    }
    // Added as soon as the provider took the part, so when a later one fails the caller's list
    // still shows where to resume.
    taken.push_back(*sent);
    texts_.keep(*sent, parts[n]);
    logging::info(open ? fmt::format("Sent message {} to {}{}", *sent, chat_id(chat), of_parts(n))
                       : fmt::format("Sent message {} to {}{} as template {} (outside the 24-hour window)", *sent,
                                     chat_id(chat), of_parts(n), settings_.WHATSAPP_TEMPLATE_NAME));
  }
  // "id" is the first part's, and "ids" includes parts sent by an earlier try with the same key.
  Json answer{{"status", "sent"}, {"id", taken.empty() ? "" : taken.front()}};
  if (taken.size() > 1) answer["ids"] = taken;
  return json_answer(200, answer);
}

Answer KelvoSide::presence(std::string_view raw_body) const {
  const Json body = core::text::try_read_json(raw_body).value_or(Json());
  const Json* to = body.is_object() ? recipient_of(body) : nullptr;
  const auto state = body.is_object() ? member_text(body, "state") : std::nullopt;
  // An empty optional differs from both words, so a missing state is refused like an unknown one.
  if (to == nullptr || (state != "composing" && state != "paused")) return error_answer(400, PRESENCE_SHAPE);
  if (auto refusal = refused(*to)) return std::move(*refusal);
  // Answered after the owner check, so "paused" for anyone else is still a 403.
  if (*state == "paused") return json_answer(200, Json{{"status", "paused"}});
  const std::string chat = owner_.reply_id();
  // Held from the lookup through the provider's answer to typing_shown; otherwise two requests
  // could pick the same message before either had recorded it.
  const core::sync::Lock lock(typing_);
  const auto message = windows_.message_for_typing(chat);
  if (!message) return json_answer(200, Json{{"status", "composing"}, {"shown", false}});
  // On failure typing_shown is not reached, so the message is not recorded as shown.
  if (Status shown = graph_.show_typing(*message); !shown.ok()) {
    logging::warning(fmt::format("Typing cannot be shown to {}: {}", chat_id(chat), shown.message()));
    return error_answer(502, "the WhatsApp Cloud API did not take the typing indicator: " + shown.message());
  }
  // Typing is already visible by now, so a failed record costs only a warning and the answer
  // remains "shown": true.
  if (Status kept = windows_.typing_shown(chat, *message); !kept.ok()) {
    logging::warning(fmt::format("Typing shown to {}, but that cannot be remembered: {}", chat_id(chat), kept.message()));
  }
  return json_answer(200, Json{{"status", "composing"}, {"shown", true}});
}

}  // namespace kelvo::bridge::cloud
