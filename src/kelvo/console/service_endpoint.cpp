/*
 * Builds the URL of a listening service and asks its status route through it.
 */
#include "kelvo/console/service_endpoint.h"

#include <fmt/format.h>

namespace kelvo::console {

std::string host_and_port(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string service_url(std::string_view host, int port, std::string_view path) {
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host == "::") host = "::1";
  return fmt::format("http://{}{}", host_and_port(host, port), path);
}

StatusProbe probe_service(std::string_view host, int port, std::chrono::milliseconds timeout) {
  core::http::Request request;
  request.url = service_url(host, port, STATUS_ROUTE);
  request.connect_timeout = timeout;
  request.timeout = timeout;
  StatusProbe probe{std::nullopt, core::http::get(request)};
  // Any other answer leaves `status` empty, while `result` keeps the exchange for the caller's
  // message.
  if (probe.result.response && probe.result.response->status == 200) {
    probe.status = routes::read_internal_status(probe.result.response->body);
  }
  return probe;
}

}  // namespace kelvo::console
