// Who listens where the bridge and the service should.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "kelvo/routes/endpoints.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/text/json_reader.h"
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

Finding check_service_port(const core::config::Settings& settings, const http::HttpClient& http,
                           std::chrono::milliseconds timeout) {
  const char* subject = "service port";
  const std::string where = routes::host_and_port(settings.SERVER_HOST, settings.SERVER_PORT);
  // An empty message is "ignored" by the text webhook: no log line, no run.
  http::Request request;
  request.url = routes::service_url(settings.SERVER_HOST, settings.SERVER_PORT, routes::TEXT_WEBHOOK);
  request.body = "{}";
  request.connect_timeout = timeout;
  request.timeout = timeout;
  const auto result = http.post(request);
  if (!result.ok()) {
    return {Verdict::Warning, subject,
            fmt::format("kelvo serve is not answering on {} ({}); start it with \"kelvo serve\"", where,
                        result.status().message())};
  }
  const long status = result->status;
  const Json body = core::text::try_read_json(result->body).value_or(Json());
  if (status == 200 && body.is_object() && body.value("status", Json()) == "ignored") {
    return {Verdict::Ok, subject, fmt::format("kelvo serve answers on {}", where)};
  }
  if (status == 403) {
    return {Verdict::Problem, subject,
            fmt::format("kelvo serve on {} refuses the calls it gets there: it serves loopback callers only, so the "
                        "bridge cannot reach it; set SERVER_HOST to 127.0.0.1",
                        where)};
  }
  return {Verdict::Problem, subject,
          fmt::format("something else answers on {} (HTTP {}: {}), so kelvo serve cannot listen there; stop it, or "
                      "set SERVER_PORT to a free port",
                      where, status, http::error_message(result->body))};
}

}  // namespace kelvo::doctor
