#pragma once
// The raw exchange with the local messaging bridge: HTTP calls, each one
// exchange, never retried here, reporting success only when the bridge
// answers 200. The service's outgoing channel (service/outbox.h) sends
// through it and retries what the bridge did not take. A home with a bridge
// of its own (linked, or the Cloud API) is reached on its Unix-domain socket
// run/bridge.sock alone, so no process that took the TCP port can pose as
// it; any other home on that socket while something answers there (kelvo
// chat), else on TCP 127.0.0.1:45051 (a bridge of another make). Nothing is
// ever thrown to the caller; a client holds only where the bridge is and how
// long to wait for it, and is thread safe.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/http/http_client.h"
#include "kelvo/core/status/status.h"

namespace kelvo::whatsapp {

inline constexpr std::string_view BRIDGE_HOST = "127.0.0.1";
inline constexpr int BRIDGE_PORT = 45051;
inline constexpr std::string_view USER_SERVER = "s.whatsapp.net";

// The recipient's chat id: the digits of `number` (any script's decimal
// digits, in order) + "@s.whatsapp.net". No digit gives "@s.whatsapp.net".
std::string chat_id_for(std::string_view number);

// How long each call waits for the bridge, connection included.
struct BridgeTimeouts {
  std::chrono::milliseconds send{std::chrono::seconds(10)};
  std::chrono::milliseconds presence{std::chrono::seconds(5)};
};

// Where the bridge is reached, looked at anew for every call.
struct BridgeAddress {
  std::filesystem::path socket;  // the home's run/bridge.sock; "" for TCP alone
  bool socket_only = false;      // the home's own bridge: never TCP
  int port = BRIDGE_PORT;        // on 127.0.0.1

  // The address for `home`, which has a bridge of its own or not.
  static BridgeAddress of_home(const std::filesystem::path& home, bool own_bridge);
};

class BridgeClient {
 public:
  // The service talks to its home's bridge; tests give a fake bridge's port
  // (TCP alone) and time-outs of their own. The HTTP client must outlive this one.
  explicit BridgeClient(const core::http::HttpClient& http, int port = BRIDGE_PORT, BridgeTimeouts timeouts = {})
      : BridgeClient(http, BridgeAddress{{}, false, port}, timeouts) {}
  BridgeClient(const core::http::HttpClient& http, BridgeAddress address, BridgeTimeouts timeouts = {})
      : http_(http), address_(std::move(address)), timeouts_(timeouts) {}

  // POST /send {"to", "text"}. Logs the delivery (SUCCESS) or the failure
  // (ERROR) and returns whether the bridge answered 200.
  bool send_message(const std::string& number, const std::string& text) const { return send(number, text).ok(); }
  // The same, with why it failed: Unavailable (the bridge answered another
  // status, or no answer came), or Cancelled when the HTTP client was
  // cancelled (the bridge may have taken the text). A send that may be
  // retried carries `idempotency_key` as the header Idempotency-Key, so a
  // bridge that took it once answers a repeat without sending it again.
  Status send(const std::string& number, const std::string& text,
              const std::optional<std::string>& idempotency_key = std::nullopt) const;

  // POST /presence {"to", "state": "composing" | "paused"}. Logs only when
  // the bridge cannot be reached.
  bool set_typing(const std::string& number, bool is_typing) const;

  // The bridge marks incoming messages read by itself: contacts nothing.
  void mark_as_read(const std::string& number) const;

 private:
  const core::http::HttpClient& http_;
  BridgeAddress address_;
  BridgeTimeouts timeouts_;
};

}  // namespace kelvo::whatsapp
