#include "kelvo/routes/service_status.h"

#include "kelvo/core/files/private_directory.h"
#include "kelvo/health/health_state.h"
#include "kelvo/routes/endpoints.h"

namespace kelvo::routes {

core::http::Request service_request(const std::filesystem::path& socket, std::string_view path) {
  core::http::Request request;
  request.url = "http://localhost" + std::string(path);
  request.unix_socket = socket.string();
  return request;
}

StatusProbe probe_service(const core::http::HttpClient& http, const std::filesystem::path& socket,
                          std::chrono::milliseconds timeout) {
  core::http::Request request = service_request(socket, INTERNAL_STATUS);
  request.connect_timeout = timeout;
  request.timeout = timeout;
  StatusProbe probe{std::nullopt, http.get(request)};
  if (probe.exchange && probe.exchange->status == 200) probe.status = routes::read_internal_status(probe.exchange->body);
  return probe;
}

health::HomeHealth home_health(const StatusProbe& probe, const std::filesystem::path& kelvo_home,
                               core::time::TimePoint now) {
  if (probe.status && probe.status->health && core::files::same_directory(probe.status->kelvo_home, kelvo_home)) {
    return {probe.status->health, health::Source::Service};
  }
  return {health::read_home_health(kelvo_home, now), health::Source::Database};
}

}  // namespace kelvo::routes
