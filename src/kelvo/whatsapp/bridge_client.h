#pragma once
// The raw exchange with the local messaging bridge on 127.0.0.1:45051: HTTP
// calls, each one exchange, never retried here, reporting success only when
// the bridge answers 200. The service's outgoing channel (service/outbox.h)
// sends through it and retries what the bridge did not take. Nothing is ever
// thrown to the caller; a client holds only where the bridge is and how long
// to wait for it, and is thread safe.
#include <chrono>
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

class BridgeClient {
 public:
  // The service talks to BRIDGE_PORT; tests give the port of a fake bridge
  // and time-outs of their own. The HTTP client must outlive this one.
  explicit BridgeClient(const core::http::HttpClient& http, int port = BRIDGE_PORT, BridgeTimeouts timeouts = {})
      : http_(http), port_(port), timeouts_(timeouts) {}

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
  int port_;
  BridgeTimeouts timeouts_;
};

}  // namespace kelvo::whatsapp
