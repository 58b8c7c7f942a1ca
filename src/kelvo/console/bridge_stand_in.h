#pragma once
// The messaging bridge's HTTP side, played in the console: POST /send
// {"to", "text"} and POST /presence {"to", "state"} on 127.0.0.1:PORT, each
// answered 200 {"ok": true} as a bridge answers, after `on_call` has seen it.
// A body that is not such an object gets 400 {"ok": false, "error": why} and
// goes to `on_refused`; a body over MAX_BRIDGE_BODY_BYTES gets 413. A taken
// port is an error, never shared: no SO_REUSEPORT. Each connection serves one
// call and is closed ("Connection: close"), so stopping is at once. The callbacks run on the
// server's threads, possibly several at once; nothing they throw escapes.
#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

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
  // Stops serving and joins the server's thread.
  ~BridgeStandIn();
  BridgeStandIn(const BridgeStandIn&) = delete;
  BridgeStandIn& operator=(const BridgeStandIn&) = delete;

  // Binds 127.0.0.1:port and starts serving; false when the port cannot be
  // bound (taken, or not allowed). Called once.
  bool start(int port);

 private:
  void answer(const httplib::Request& request, httplib::Response& response, BridgeCall::Kind kind) const;

  OnCall on_call_;
  OnRefused on_refused_;
  httplib::Server server_;
  std::thread thread_;
};

}  // namespace kelvo::console
