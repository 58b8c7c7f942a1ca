/*
 * Decides whether a request may use a route meant for this machine. check_local_caller runs the
 * checks from the cheapest fact, the transport, to the token, and stops at the first that fails;
 * the helpers return a reason for the log, or nothing, and it picks the 403 or 401. The only state
 * that changes is the caller's Throttles, which holds a separate throttle for each kind of
 * warning.
 */
#include "kelvo/core/local/local_callers.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kelvo/core/http/header_words.h"

namespace kelvo::core::local {
namespace {

namespace http = core::http;

constexpr std::size_t QUOTED_FIELD = 64;  // code points of a Host or Origin in a log line
// The highest port, 65535, has five digits; only the form is checked, not the range.
constexpr std::size_t MAX_PORT_DIGITS = 5;

http::ServerAnswer forbidden() { return {403, R"({"detail":"Forbidden"})"}; }

http::ServerAnswer unauthorized() {
  return {401, R"({"detail":"Unauthorized"})", "application/json", {{"WWW-Authenticate", "Bearer"}}};
}

std::string quoted(std::string_view value) { return "\"" + logging::quoted(value, QUOTED_FIELD) + "\""; }

bool same_ascii_name(std::string_view a, std::string_view b) { return http::same_token(a, b); }

// The fields of that name (any case).
std::vector<std::string_view> fields_named(const http::RequestHead& head, std::string_view name) {
  // The values are views, not copies, so they are good only as long as the head's own data.
  std::vector<std::string_view> values;
  for (const http::Field& field : head.fields) {
    if (http::same_token(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

// Why the Host fields do not name this machine; nothing when they do.
std::optional<std::string> host_problem(const http::RequestHead& head, std::string_view server_host) {
  const auto hosts = fields_named(head, "Host");
  if (hosts.empty()) return "no Host field";
  // Two Host fields are refused even when both name this machine, so the answer never depends on
  // which one is read.
  if (hosts.size() > 1) return fmt::format("{} Host fields", hosts.size());
  if (!allowed_host(hosts.front(), server_host)) return "Host " + quoted(hosts.front());
  return std::nullopt;
}

// Why the request looks like a browser's from a web page; nothing when it does not.
std::optional<std::string> web_page_problem(const http::RequestHead& head) {
  // Presence alone decides. A browser sends "none" in Sec-Fetch-Site for a page the user opened
  // directly, and a plain HTTP client usually sends neither field, so both pass.
  if (const auto origins = fields_named(head, "Origin"); !origins.empty()) return "Origin " + quoted(origins.front());
  for (const std::string_view site : fields_named(head, "Sec-Fetch-Site")) {
    if (!http::same_token(http::without_blanks(site), "none")) return "Sec-Fetch-Site " + quoted(site);
  }
  return std::nullopt;
}

// Whether the one Authorization field is "Bearer <token>".
bool presents_token(const http::RequestHead& head, const std::string& token) {
  const auto given = fields_named(head, "Authorization");
  // No field and several fields fail alike, so a right token beside a second Authorization field
  // is not accepted.
  if (given.size() != 1) return false;
  const std::string_view value = http::without_blanks(given.front());
  // The blank belongs to the scheme, so "Bearerabc" does not match; the scheme's letter case does
  // not matter.
  constexpr std::string_view SCHEME = "Bearer ";
  if (value.size() < SCHEME.size() || !http::same_token(value.substr(0, SCHEME.size()), SCHEME)) return false;
  const std::string_view presented = http::without_blanks(value.substr(SCHEME.size()));
  // The sizes must agree first, because CRYPTO_memcmp reads token.size() bytes from both sides.
  return presented.size() == token.size() && CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace

bool is_loopback_peer(std::string_view peer) { return peer == "127.0.0.1" || peer == "localhost" || peer == "::1"; }

// Splits the value into a name and a port that keeps its colon: "localhost:8000" gives "localhost"
// and ":8000", "[::1]:8000" gives "[::1]" and ":8000". A bare "::1" splits at its first colon into
// an empty name and the port "::1", and is refused, so IPv6 needs its brackets.
bool allowed_host(std::string_view host, std::string_view server_host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  // An absent port is fine, but "localhost:" is refused for having no digits, and "[::1]x" for the
  // missing colon. The outer test also keeps substr(1) off an empty view, where it would throw.
  if (!port.empty()) {
    const std::string_view digits = port.substr(1);
    if (port.front() != ':' || digits.empty() || digits.size() > MAX_PORT_DIGITS ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  if (name.empty()) return false;
  if (name == "127.0.0.1" || name == "[::1]" || same_ascii_name(name, "localhost")) return true;
  if (server_host.empty()) return false;
  // SERVER_HOST may be configured as a bare IPv6 address, while a Host field carries it in
  // brackets: "fe80::1" is compared as "[fe80::1]".
  const bool ipv6 = server_host.find(':') != std::string_view::npos && !server_host.starts_with('[');
  return ipv6 ? same_ascii_name(name, "[" + std::string(server_host) + "]") : same_ascii_name(name, server_host);
}

std::optional<http::ServerAnswer> check_local_caller(const http::RequestHead& head, const LocalTrust& trust,
                                                     Throttles& throttles) {
  // Returns before all other checks, so a caller on the home's socket needs no token even when
  // trust.token is set.
  if (head.transport == http::Transport::Local) return std::nullopt;
  if (!is_loopback_peer(head.peer)) return forbidden();
  const std::string path = logging::quoted(head.path, QUOTED_FIELD);
  if (const auto problem = host_problem(head, trust.server_host)) {
    throttles.host.log(logging::Level::Warning,
                       fmt::format("Refused a request for {} with {}: that is not this machine's name (a web page may "
                                   "be trying DNS rebinding)",
                                   path, *problem));
    return forbidden();
  }
  if (const auto problem = web_page_problem(head)) {
    throttles.web_page.log(logging::Level::Warning,
                           fmt::format("Refused a request for {} with {}: it came from a web page", path, *problem));
    return forbidden();
  }
  // Comes last, so a wrong Host or a web page gets 403 whether or not its token is right.
  if (trust.token && !presents_token(head, *trust.token)) {
    // Affects the log's wording only; another scheme or several fields count as a wrong token.
    const bool none = fields_named(head, "Authorization").empty();
    throttles.token.log(logging::Level::Warning,
                        fmt::format("Refused a request for {} {} local token (Authorization: Bearer, the token in "
                                    "KELVO_HOME/local.token)",
                                    path, none ? "without the" : "with a wrong"));
    return unauthorized();
  }
  return std::nullopt;
}

// Any setting but the two named ones is treated as "auto".
bool local_auth_required(std::string_view setting, bool home_has_own_bridge, bool own_bridge_side) {
  if (setting == LOCAL_AUTH_REQUIRED) return true;
  if (setting == LOCAL_AUTH_OFF) return false;
  return own_bridge_side || home_has_own_bridge;
}

}  // namespace kelvo::core::local
