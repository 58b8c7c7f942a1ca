#pragma once
// Where the service is reached: the paths of its routes (the one place they
// are written), the words of what the bridges tell its media routes, and
// how a host and port are written in messages.
#include <string>
#include <string_view>

namespace kelvo::routes {

inline constexpr std::string_view TEXT_WEBHOOK = "/whatsapp/incoming/text";
inline constexpr std::string_view VOICE_WEBHOOK = "/whatsapp/incoming/audio";
inline constexpr std::string_view IMAGE_WEBHOOK = "/whatsapp/incoming/image";
inline constexpr std::string_view DOCUMENT_WEBHOOK = "/whatsapp/incoming/document";
inline constexpr std::string_view INTERNAL_CONFIG = "/internal/config";
inline constexpr std::string_view INTERNAL_STATUS = "/internal/status";

// X-Left-Out: why a bridge posts a picture or a document without its bytes.
inline constexpr std::string_view LEFT_OUT_TOO_LARGE = "too-large";
inline constexpr std::string_view LEFT_OUT_UNSUPPORTED_TYPE = "unsupported-type";

// "host:port" for messages; an IPv6 address in brackets ("[::1]:8000").
std::string host_and_port(std::string_view host, int port);

}  // namespace kelvo::routes
