#include "kelvo/console/bridge_stand_in.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "kelvo/core/local/local_callers.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::console {
namespace {

namespace http = core::http;
namespace text = core::text;

http::ServerAnswer respond(int status, const Json& body) {
  return {status, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::string text_member(const Json& body, const char* name) {
  const auto found = body.find(name);
  if (found == body.end()) throw std::runtime_error(fmt::format("\"{}\" is missing", name));
  if (!found->is_string())
    throw std::runtime_error(fmt::format("\"{}\" must be a text, got {}", name, found->type_name()));
  return found->get<std::string>();
}

// The stand-in's two routes, each answered by `answer`.
std::vector<http::Route> stand_in_routes(const std::function<http::ServerAnswer(const http::ServerRequest&,
                                                                                BridgeCall::Kind)>& answer) {
  const auto throttles = std::make_shared<core::local::Throttles>();
  const core::local::LocalTrust trust{std::string(whatsapp::BRIDGE_HOST), std::nullopt};
  const auto check_caller = [trust, throttles](const http::RequestHead& head) {
    return core::local::check_local_caller(head, trust, *throttles);
  };
  std::vector<http::Route> routes;
  for (const auto& [path, call_kind] : {std::pair{"/send", BridgeCall::Kind::Send}, {"/presence", BridgeCall::Kind::Presence}}) {
    const BridgeCall::Kind kind = call_kind;  // a lambda cannot capture a structured binding (clang 14)
    http::Route route;
    route.method = "POST";
    route.path = path;
    route.max_body_bytes = MAX_BRIDGE_BODY_BYTES;
    route.check_head = check_caller;
    route.handle = http::answer_at_once([answer, kind](const http::ServerRequest& request) { return answer(request, kind); });
    route.dispatch = http::Dispatch::Blocking;  // the console may take a moment to show it
    route.too_large = respond(413, Json{{"ok", false}, {"error", fmt::format("the body is over {} bytes", MAX_BRIDGE_BODY_BYTES)}});
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace

BridgeStandIn::BridgeStandIn(OnCall on_call, OnRefused on_refused)
    : on_call_(std::move(on_call)),
      on_refused_(std::move(on_refused)),
      server_(stand_in_routes([this](const http::ServerRequest& request, BridgeCall::Kind kind) {
        return answer(request, kind);
      })) {}

BridgeStandIn::~BridgeStandIn() { server_.stop(std::chrono::milliseconds(0)); }

std::optional<std::string> BridgeStandIn::start(int port, const std::filesystem::path& socket) {
  if (auto refused = server_.start(std::string(whatsapp::BRIDGE_HOST), port)) {
    return fmt::format("cannot listen on {}:{}: {}", whatsapp::BRIDGE_HOST, port, *refused);
  }
  if (auto refused = server_.start_local(socket)) return "cannot listen on the home's socket: " + *refused;
  return std::nullopt;
}

http::ServerAnswer BridgeStandIn::answer(const http::ServerRequest& request, BridgeCall::Kind kind) const {
  BridgeCall call{kind, {}, {}};
  try {
    const Json body = text::read_json(request.body);
    if (!body.is_object())
      throw std::runtime_error(fmt::format("the body must be a JSON object, got {}", body.type_name()));
    call.to = text_member(body, "to");
    call.value = text_member(body, kind == BridgeCall::Kind::Send ? "text" : "state");
  } catch (const std::exception& e) {
    try {
      on_refused_(request.head.path, e.what());
    } catch (...) {
    }
    return respond(400, Json{{"ok", false}, {"error", e.what()}});
  }
  try {
    on_call_(call);
  } catch (...) {
  }
  return respond(200, Json{{"ok", true}});
}

}  // namespace kelvo::console
