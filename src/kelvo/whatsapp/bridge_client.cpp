/*
 * Turns a text or a typing change into one JSON POST to the bridge and folds whatever happens into
 * a Status or a bool. Both calls build the chat id from the number and go through one helper,
 * which picks the socket or TCP and sets the time-outs. A missing answer and an answer other than
 * 200 are told apart here, since the helper hands back any HTTP answer as a success.
 */
#include "kelvo/whatsapp/bridge_client.h"

#include <fmt/format.h>

#include <chrono>

#include "kelvo/core/http/http_client.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::whatsapp {
namespace {

namespace http = core::http;
namespace logging = core::logging;

// An error result means that no answer came; a bridge that refuses still gives an ok result, so
// callers must check the status too. Without `key` no Idempotency-Key header is sent.
Result<http::Response> post_to_bridge(const http::HttpClient& client, const BridgeAddress& address,
                                      std::string_view path, const Json& body, std::chrono::milliseconds timeout,
                                      const std::optional<std::string>& key = {}) {
  http::Request request;
  if (key) request.headers.push_back("Idempotency-Key: " + *key);
  // A socket that nothing answers (kelvo chat ended without removing it) is no bridge.
  const bool by_socket =
      !address.socket.empty() && (address.socket_only || core::local::socket_answers(address.socket));
  // With `socket_only` the probe is skipped and a dead socket is used all the same: the call then
  // fails instead of falling back to TCP.
  if (by_socket) {
    request.url = fmt::format("http://localhost{}", path);
    request.unix_socket = address.socket.string();
  } else {
    request.url = fmt::format("http://{}:{}{}", BRIDGE_HOST, address.port, path);
  }
  request.body = core::text::to_json_text(body);
  request.connect_timeout = timeout;
  request.timeout = timeout;
  return client.post(request);
}

}  // namespace

BridgeAddress BridgeAddress::of_home(const std::filesystem::path& home, bool own_bridge) {
  return {core::local::bridge_socket(home), own_bridge, BRIDGE_PORT};
}

std::string chat_id_for(std::string_view number) {
  return core::text::keep_digits(number) + "@" + std::string(USER_SERVER);
}

Status BridgeClient::send(const std::string& number, const std::string& text,
                          const std::optional<std::string>& idempotency_key) const {
  try {
    const std::string chat_id = chat_id_for(number);
    const auto result =
        post_to_bridge(http_, address_, "/send", Json{{"to", chat_id}, {"text", text}}, timeouts_.send, idempotency_key);
    if (!result.ok()) {
      logging::error("Error calling Go bridge: " + result.status().message());
      // Cancelled passes through unchanged so the caller can tell a stopped client from a bridge
      // that is down; every other code becomes Unavailable.
      return result.code() == Code::Cancelled ? result.status() : Status::unavailable(result.status().message());
    }
    if (result->status != 200) {
      const std::string words = logging::quoted(result->body, logging::QUOTED_BODY);
      logging::error(fmt::format("Go bridge returned status {}: {}", result->status, words));
      return Status::unavailable(fmt::format("the bridge answered {}: {}", result->status, words));
    }
    logging::success("Message delivered to " + chat_id + " via Go bridge");
    return {};
  } catch (const std::exception& e) {
    logging::error(std::string("Error calling Go bridge: ") + e.what());
    return Status::unavailable(e.what());
  } catch (...) {
    logging::error("Error calling Go bridge: unexpected failure");
    return Status::unavailable("unexpected failure");
  }
}

bool BridgeClient::set_typing(const std::string& number, bool is_typing) const {
  try {
    const Json body{{"to", chat_id_for(number)}, {"state", is_typing ? "composing" : "paused"}};
    const auto result = post_to_bridge(http_, address_, "/presence", body, timeouts_.presence);
    if (!result.ok()) {
      logging::error("Error calling Go bridge presence: " + result.status().message());
      return false;
    }
    // Unlike in send(), an answer other than 200 is not logged; the caller only sees false.
    return result->status == 200;
  } catch (const std::exception& e) {
    logging::error(std::string("Error calling Go bridge presence: ") + e.what());
    return false;
  } catch (...) {
    logging::error("Error calling Go bridge presence: unexpected failure");
    return false;
  }
}

void BridgeClient::mark_as_read(const std::string&) const {}

}  // namespace kelvo::whatsapp
