// Who listens where the bridge and the service should.
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "kelvo/bridge/program.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/doctor/checks.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/routes/service_status.h"

namespace kelvo::doctor {
namespace {

namespace http = core::http;

// Whether something accepts a TCP connection on host:port within `timeout`.
// A wildcard address is asked on loopback, as is a name (which the service
// binds by its IPv4 address, most often 127.0.0.1).
bool accepts_connections(std::string_view host, int port, std::chrono::milliseconds timeout) {
  std::string numeric(host);
  if (numeric == "0.0.0.0" || numeric.empty()) numeric = "127.0.0.1";
  if (numeric == "::") numeric = "::1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(numeric.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 &&
      ::getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  // Frees the address list on every return. It must live until connect has run, as `ai_addr`
  // points into it.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  // Non-blocking, so that connect returns at once and the poll below can bound the wait.
  const core::files::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) == 0) return true;
  // EINPROGRESS means the attempt is still under way; another error, such as a refusal, is already
  // the answer.
  if (errno != EINPROGRESS) return false;
  pollfd ready{fd.get(), POLLOUT, 0};
  // 0 is a timeout and -1 a failed poll; both count as nobody listening.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
  // A writable socket only says that the attempt has ended, and a refused one wakes the poll as
  // well. SO_ERROR tells them apart: 0 when connected, ECONNREFUSED when nobody listens.
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Keeps an empty owner number from leaving a gap in the sentence.
std::string digits_or_none(const std::string& digits) { return digits.empty() ? "(none)" : digits; }

}  // namespace

// Asks the home's socket first and the TCP port second. A home with a bridge of its own stops
// after the socket, because a listener on the port would not be where its replies go.
Finding check_bridge_port(const std::optional<std::filesystem::path>& home, int port, std::chrono::milliseconds timeout) {
  const char* subject = "bridge port";
  // Without a home the mode cannot be read, so this is false and the port decides.
  const bool own_bridge = home && bridge::bridge_mode(*home) != bridge::BridgeMode::None;
  if (home) {
    const std::filesystem::path socket = core::local::bridge_socket(*home);
    if (core::local::socket_answers(socket)) {
      return {Verdict::Ok, subject,
              fmt::format("the messaging bridge (or kelvo chat) answers on {}, so replies can be delivered",
                          socket.string())};
    }
    if (own_bridge) {
      return {Verdict::Warning, subject,
              fmt::format("this home's bridge does not answer on {}, so replies cannot reach WhatsApp; kelvo serve "
                          "starts it (or run \"kelvo bridge run\")",
                          socket.string())};
    }
  }
  if (accepts_connections("127.0.0.1", port, timeout)) {
    return {Verdict::Ok, subject,
            fmt::format("something listens on 127.0.0.1:{} (the messaging bridge, or kelvo chat), so replies can be "
                        "delivered",
                        port)};
  }
  return {Verdict::Warning, subject,
          fmt::format("nothing listens on 127.0.0.1:{}, so replies cannot reach WhatsApp; start the messaging bridge, "
                      "or try the assistant in a console with \"kelvo chat\"",
                      port)};
}

// The probe has three outcomes: no exchange, an exchange with a readable status, and an exchange
// without one. The TCP port is asked only in the first, where it tells a service that is merely
// stopped from one that could not start.
Finding check_service_port(const core::config::Settings& settings, const routes::StatusProbe& probe,
                           std::chrono::milliseconds timeout) {
  const char* subject = "service port";
  const std::string where = routes::host_and_port(settings.SERVER_HOST, settings.SERVER_PORT);
  const std::filesystem::path socket = core::local::service_socket(settings.KELVO_HOME);
  if (!probe.exchange) {
    // An occupied port is a problem, since starting kelvo serve would fail; a free one is a
    // warning, since starting it is all that is needed.
    if (accepts_connections(settings.SERVER_HOST, settings.SERVER_PORT, timeout)) {
      return {Verdict::Problem, subject,
              fmt::format("something listens on {}, but kelvo serve does not answer on {}: another program holds the "
                          "port, so kelvo serve cannot listen there; stop it, or set SERVER_PORT to a free port",
                          where, socket.string())};
    }
    return {Verdict::Warning, subject,
            fmt::format("kelvo serve is not answering on {} ({}); start it with \"kelvo serve\"", socket.string(),
                        probe.exchange.status().message())};
  }
  if (const auto& status = probe.status) {
    const std::string serving = fmt::format("kelvo serve (PID {}) on {}", status->pid, socket.string());
    // The home is compared before the owner number: a service of another set-up has to be stopped,
    // and advice to restart it with new settings would mislead.
    if (!core::files::same_directory(status->kelvo_home, settings.KELVO_HOME)) {
      return {Verdict::Problem, subject,
              fmt::format("{} belongs to another set-up: its KELVO_HOME is {}, not {}; stop it", serving,
                          status->kelvo_home, settings.KELVO_HOME.string())};
    }
    // Only digits are compared, so a setting written as "+1 555-0100" matches a service that
    // reports 15550100.
    const std::string digits = core::text::keep_digits(settings.MASTER_NUMBER);
    if (status->owner_digits != digits) {
      return {Verdict::Problem, subject,
              fmt::format("{} was started with the owner number {}, but the settings now hold {}; restart kelvo serve "
                          "(Ctrl-C in its terminal, then \"kelvo serve\") to use the new settings",
                          serving, digits_or_none(status->owner_digits), digits_or_none(digits))};
    }
    return {Verdict::Ok, subject, fmt::format("{} answers, with the owner number of the settings", serving)};
  }
  // The socket answered, but not with a status that could be read. `probe.exchange` holds a
  // response here, because the branch without one has already returned.
  return {Verdict::Problem, subject,
          fmt::format("something else answers on {} (HTTP {}: {}), not kelvo serve; stop it (kelvo serve makes its "
                      "socket anew when it starts)",
                      socket.string(), probe.exchange->status, http::error_message(probe.exchange->body))};
}

}  // namespace kelvo::doctor
