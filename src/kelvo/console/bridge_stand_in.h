#pragma once
// The messaging bridge's HTTP side, played in the console: POST /send
// {"to", "text"} and POST /presence {"to", "state"}, each answered 200
// {"ok": true} as a bridge answers, after `on_call` has seen it. It listens
// on the home's run/bridge.sock, where kelvo serve calls a bridge, and on
// 127.0.0.1:PORT for bridges' clients of other makes; there a caller must
// pass the checks of core/local/local_callers.h (a loopback peer, a Host
// naming this machine, no web page; no token). A body that is not such an
// object gets 400 {"ok": false, "error": why} and goes to `on_refused`; a
// body over MAX_BRIDGE_BODY_BYTES gets 413. A taken port is an error, never
// shared. The callbacks run on the server's threads, possibly several at
// once; nothing they throw escapes.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelvo/core/http/server.h"

namespace kelvo::console {

inline constexpr std::size_t MAX_BRIDGE_BODY_BYTES = 1u << 20;

struct BridgeCall {
  enum class Kind { Send, Presence };
  Kind kind;
  std::string to;     // the chat id, as sent
  std::string value;  // the text (Send) or the state (Presence), as sent
};

class BridgeStandIn {
 public:
  using OnCall = std::function<void(const BridgeCall& call)>;
  using OnRefused = std::function<void(const std::string& path, const std::string& why)>;

  BridgeStandIn(OnCall on_call, OnRefused on_refused);
  // Stops serving (the socket file is removed).
  ~BridgeStandIn();
  BridgeStandIn(const BridgeStandIn&) = delete;
  BridgeStandIn& operator=(const BridgeStandIn&) = delete;

  // Binds 127.0.0.1:port and `socket`, and starts serving; why it cannot
  // (the port is taken, the socket's path cannot be used). Called once.
  std::optional<std::string> start(int port, const std::filesystem::path& socket);

 private:
  core::http::ServerAnswer answer(const core::http::ServerRequest& request, BridgeCall::Kind kind) const;

  OnCall on_call_;
  OnRefused on_refused_;
  core::http::Server server_;
};

}  // namespace kelvo::console
