// Who listens where the bridge and the service should.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "kelvo/routes/service_status.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/doctor/checks.h"

namespace kelvo::doctor {
namespace {

namespace http = core::http;

// Whether something accepts a TCP connection on 127.0.0.1:port within `timeout`.
bool accepts_connections(int port, std::chrono::milliseconds timeout) {
  const core::files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd ready{fd.get(), POLLOUT, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

std::string digits_or_none(const std::string& digits) { return digits.empty() ? "(none)" : digits; }

}  // namespace

Finding check_bridge_port(int port, std::chrono::milliseconds timeout) {
  const char* subject = "bridge port";
  if (accepts_connections(port, timeout)) {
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

Finding check_service_port(const core::config::Settings& settings, const routes::StatusProbe& probe) {
  const char* subject = "service port";
  const std::string where = routes::host_and_port(settings.SERVER_HOST, settings.SERVER_PORT);
  if (!probe.exchange) {
    return {Verdict::Warning, subject,
            fmt::format("kelvo serve is not answering on {} ({}); start it with \"kelvo serve\"", where,
                        probe.exchange.status().message())};
  }
  if (const auto& status = probe.status) {
    const std::string serving = fmt::format("kelvo serve (PID {}) on {}", status->pid, where);
    if (!core::files::same_directory(status->kelvo_home, settings.KELVO_HOME)) {
      return {Verdict::Problem, subject,
              fmt::format("{} belongs to another set-up: its KELVO_HOME is {}, not {}; stop it, or give this set-up "
                          "another SERVER_PORT",
                          serving, status->kelvo_home, settings.KELVO_HOME.string())};
    }
    const std::string digits = core::text::keep_digits(settings.MASTER_NUMBER);
    if (status->owner_digits != digits) {
      return {Verdict::Problem, subject,
              fmt::format("{} was started with the owner number {}, but the settings now hold {}; restart kelvo serve "
                          "(Ctrl-C in its terminal, then \"kelvo serve\") to use the new settings",
                          serving, digits_or_none(status->owner_digits), digits_or_none(digits))};
    }
    return {Verdict::Ok, subject, fmt::format("{} answers, with the owner number of the settings", serving)};
  }
  const long code = probe.exchange->status;
  if (code == 403) {
    return {Verdict::Problem, subject,
            fmt::format("kelvo serve on {} refuses the calls it gets there: it serves loopback callers only, so the "
                        "bridge cannot reach it; set SERVER_HOST to 127.0.0.1",
                        where)};
  }
  return {Verdict::Problem, subject,
          fmt::format("something else answers on {} (HTTP {}: {}), so kelvo serve cannot listen there; stop it, or "
                      "set SERVER_PORT to a free port",
                      where, code, http::error_message(probe.exchange->body))};
}

}  // namespace kelvo::doctor
