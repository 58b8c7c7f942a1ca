#pragma once
// Who may call a route that trusts the local machine (kelvo serve's
// webhooks and /internal/*, the bridges' /send and /presence, kelvo chat's
// stand-in). A request over the home's Unix-domain socket passes: the
// folder's mode decides who connects. A TCP request passes, on its head
// alone, these checks in this order:
//  1. its peer is a loopback address ("127.0.0.1", "localhost", "::1"),
//     else 403 {"detail":"Forbidden"} (nothing logged);
//  2. exactly one Host field, naming 127.0.0.1, localhost (any case),
//     [::1] or the configured SERVER_HOST, with or without ":" and 1 to 5
//     digits, else 403 (a web page's DNS rebinding names its own host);
//  3. no Origin field (any value, "null" too) and no Sec-Fetch-Site but
//     "none", else 403 (a browser's cross-site request);
//  4. when a token is required, "Authorization: Bearer <token>" (compared
//     in constant time), else 401 {"detail":"Unauthorized"} with
//     "WWW-Authenticate: Bearer".
// Refusals 2 to 4 are WARNINGs, a few a second at most, naming the path and
// the Host or Origin (quoted, cut); never the body, never a token.
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/http/server.h"
#include "kelvo/core/logging/log.h"

namespace kelvo::core::local {

struct LocalTrust {
  std::string server_host;           // SERVER_HOST as configured: a Host name allowed besides loopback's
  std::optional<std::string> token;  // required on TCP when set
};

// The warnings a flood of refused callers repeats.
struct Throttles {
  logging::Throttle host{"warnings about requests for another host"};
  logging::Throttle web_page{"warnings about requests from web pages"};
  logging::Throttle token{"warnings about requests without the local token"};
};

// Nothing when the caller may go on; else the answer that refuses it.
std::optional<http::ServerAnswer> check_local_caller(const http::RequestHead& head, const LocalTrust& trust,
                                                     Throttles& throttles);

// The peer check alone: exactly one of the loopback strings.
bool is_loopback_peer(std::string_view peer);

// Whether a Host field's value names this machine as check 2 says.
bool allowed_host(std::string_view host, std::string_view server_host);

// LOCAL_AUTH's values; any other is refused when the settings are read.
inline constexpr std::string_view LOCAL_AUTH_AUTO = "auto";
inline constexpr std::string_view LOCAL_AUTH_REQUIRED = "required";
inline constexpr std::string_view LOCAL_AUTH_OFF = "off";

// Whether the token is required on a TCP route, by LOCAL_AUTH: "required"
// always, "off" never, "auto" on the TCP side of the home's own bridge
// (`own_bridge_side`) and on kelvo serve's routes once the home has a
// bridge of its own (linked, or the Cloud API), so that a bridge of another
// make keeps the documented contract.
bool local_auth_required(std::string_view setting, bool home_has_own_bridge, bool own_bridge_side);

}  // namespace kelvo::core::local
