#include "kelvo/bridge/cloud/kelvo_side.h"

#include <fmt/format.h>

#include "kelvo/bridge/cloud/webhook_payload.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::bridge::cloud {
namespace {

namespace logging = core::logging;

Answer error_answer(int status, std::string_view words) { return json_answer(status, Json{{"error", words}}); }

// The digits of "<digits>@s.whatsapp.net"; "" for anything else.
std::string chat_of(const Json& body) {
  const auto to = body.find("to");
  if (to == body.end() || !to->is_string()) return "";
  const std::string& chat = to->get_ref<const std::string&>();
  const auto at = chat.rfind('@');
  if (at == std::string::npos || std::string_view(chat).substr(at + 1) != whatsapp::USER_SERVER) return "";
  const std::string digits = chat.substr(0, at);
  return is_phone_number(digits) ? digits : "";
}

std::optional<std::string> member_text(const Json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

KelvoSide::KelvoSide(const CloudSettings& settings, const GraphClient& graph, ChatWindows& windows)
    : settings_(settings), graph_(graph), windows_(windows) {}

Answer KelvoSide::send(std::string_view raw_body) const {
  const Json body = core::text::try_read_json(raw_body).value_or(Json());
  const std::string chat = body.is_object() ? chat_of(body) : "";
  const auto text = body.is_object() ? member_text(body, "text") : std::nullopt;
  if (chat.empty() || !text) return error_answer(400, R"(the body must be {"to": "<digits>@s.whatsapp.net", "text": "..."})");

  const bool open = windows_.is_open(chat);
  if (!open && settings_.WHATSAPP_TEMPLATE_NAME.empty()) {
    logging::error(fmt::format("Message to {}@{} not sent: {}", chat, whatsapp::USER_SERVER, NO_TEMPLATE));
    return error_answer(409, NO_TEMPLATE);
  }
  const auto sent = open ? graph_.send_text(chat, *text) : graph_.send_template(chat, *text);
  if (!sent.ok()) {
    logging::error(fmt::format("Sending to {}@{} failed: {}", chat, whatsapp::USER_SERVER, sent.status().message()));
    return error_answer(502, "the WhatsApp Cloud API did not take the message: " + sent.status().message());
  }
  logging::info(open ? fmt::format("Sent message {} to {}@{}", *sent, chat, whatsapp::USER_SERVER)
                     : fmt::format("Sent message {} to {}@{} as template {} (outside the 24-hour window)", *sent, chat,
                                   whatsapp::USER_SERVER, settings_.WHATSAPP_TEMPLATE_NAME));
  return json_answer(200, Json{{"status", "sent"}, {"id", *sent}});
}

Answer KelvoSide::presence(std::string_view raw_body) const {
  const Json body = core::text::try_read_json(raw_body).value_or(Json());
  const std::string chat = body.is_object() ? chat_of(body) : "";
  const auto state = body.is_object() ? member_text(body, "state") : std::nullopt;
  if (chat.empty() || (state != "composing" && state != "paused")) {
    return error_answer(400, R"(the body must be {"to": "<digits>@s.whatsapp.net", "state": "composing" or "paused"})");
  }
  if (*state == "paused") return json_answer(200, Json{{"status", "paused"}});
  const core::sync::Lock lock(typing_);
  const auto message = windows_.message_for_typing(chat);
  if (!message) return json_answer(200, Json{{"status", "composing"}, {"shown", false}});
  if (Status shown = graph_.show_typing(*message); !shown.ok()) {
    logging::warning(fmt::format("Typing cannot be shown to {}@{}: {}", chat, whatsapp::USER_SERVER, shown.message()));
    return error_answer(502, "the WhatsApp Cloud API did not take the typing indicator: " + shown.message());
  }
  if (Status kept = windows_.typing_shown(chat, *message); !kept.ok()) {
    logging::warning(fmt::format("Typing shown to {}@{}, but that cannot be remembered: {}", chat,
                                 whatsapp::USER_SERVER, kept.message()));
  }
  return json_answer(200, Json{{"status", "composing"}, {"shown", true}});
}

}  // namespace kelvo::bridge::cloud
