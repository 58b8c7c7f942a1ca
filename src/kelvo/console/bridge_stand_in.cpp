#include "kelvo/console/bridge_stand_in.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "kelvo/core/http/server_sockets.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::console {
namespace {

namespace text = core::text;

void respond(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

std::string text_member(const Json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end()) throw std::runtime_error(fmt::format("\"{}\" is missing", name));
  if (!found->is_string())
    throw std::runtime_error(fmt::format("\"{}\" must be a text, got {}", name, found->type_name()));
  return found->get<std::string>();
}

}  // namespace

BridgeStandIn::BridgeStandIn(OnCall on_call, OnRefused on_refused)
    : on_call_(std::move(on_call)), on_refused_(std::move(on_refused)) {
  core::http::use_system_sockets(server_);  // so a taken port (a real bridge, another chat) is an error
  server_.set_payload_max_length(MAX_BRIDGE_BODY_BYTES);
  // One call per connection: a stop never waits out a caller's idle keep-alive.
  server_.set_keep_alive_max_count(1);
  server_.set_exception_handler([](const httplib::Request&, httplib::Response& response, const std::exception_ptr&) {
    respond(response, 500, Json{{"ok", false}, {"error", "internal error"}});
  });
  server_.Post("/send", [this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response, BridgeCall::Kind::Send);
  });
  server_.Post("/presence", [this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response, BridgeCall::Kind::Presence);
  });
}

BridgeStandIn::~BridgeStandIn() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool BridgeStandIn::start(int port) {
  if (!server_.bind_to_port("127.0.0.1", port)) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Serving from the first request on: wait (briefly) for the accept loop.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

void BridgeStandIn::answer(const httplib::Request& request, httplib::Response& response, BridgeCall::Kind kind) const {
  BridgeCall call{kind, {}, {}};
  try {
    const Json body = text::read_json(request.body);
    if (!body.is_object())
      throw std::runtime_error(fmt::format("the body must be a JSON object, got {}", body.type_name()));
    call.to = text_member(body, "to");
    call.value = text_member(body, kind == BridgeCall::Kind::Send ? "text" : "state");
  } catch (const std::exception& e) {
    try {
      on_refused_(request.path, e.what());
    } catch (...) {
    }
    return respond(response, 400, Json{{"ok", false}, {"error", e.what()}});
  }
  try {
    on_call_(call);
  } catch (...) {
  }
  respond(response, 200, Json{{"ok", true}});
}

}  // namespace kelvo::console
