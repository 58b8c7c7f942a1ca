#pragma once
// Where a local process reaches the running `kelvo serve`: the address it
// listens on (SERVER_HOST, SERVER_PORT) as one to connect to, its routes, and
// what it says of itself.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/http/http_client.h"
#include "kelvo/routes/webhook_routes.h"

namespace kelvo::console {

inline constexpr std::string_view TEXT_WEBHOOK = "/whatsapp/incoming/text";
inline constexpr std::string_view VOICE_WEBHOOK = "/whatsapp/incoming/audio";
inline constexpr std::string_view STATUS_ROUTE = "/internal/status";

// "host:port" for messages; an IPv6 address in brackets ("[::1]:8000").
std::string host_and_port(std::string_view host, int port);

// "http://HOST:PORT/path" for the service listening on host:port. A wildcard
// address is reached on loopback ("0.0.0.0" -> 127.0.0.1, "::" -> ::1).
std::string service_url(std::string_view host, int port, std::string_view path);

// What GET /internal/status of the service at host:port gave: its status
// when kelvo serve answered with one, and the exchange itself for the words
// otherwise (no answer, a refusal, someone else).
struct StatusProbe {
  std::optional<routes::ServiceStatus> status;
  core::http::Result result;
};
StatusProbe probe_service(std::string_view host, int port, std::chrono::milliseconds timeout);

}  // namespace kelvo::console
