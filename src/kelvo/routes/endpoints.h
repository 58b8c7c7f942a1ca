#pragma once
// Where the service is reached: the paths of its routes (the one place they
// are written) and the address a local process connects to for the service
// listening on SERVER_HOST:SERVER_PORT.
#include <string>
#include <string_view>

namespace kelvo::routes {

inline constexpr std::string_view TEXT_WEBHOOK = "/whatsapp/incoming/text";
inline constexpr std::string_view VOICE_WEBHOOK = "/whatsapp/incoming/audio";
inline constexpr std::string_view INTERNAL_CONFIG = "/internal/config";
inline constexpr std::string_view INTERNAL_STATUS = "/internal/status";

// "host:port" for messages; an IPv6 address in brackets ("[::1]:8000").
std::string host_and_port(std::string_view host, int port);

// "http://HOST:PORT/path" for the service listening on host:port. A wildcard
// address is reached on loopback ("0.0.0.0" -> 127.0.0.1, "::" -> ::1).
std::string service_url(std::string_view host, int port, std::string_view path);

}  // namespace kelvo::routes
