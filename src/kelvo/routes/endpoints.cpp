#include "kelvo/routes/endpoints.h"

#include <fmt/format.h>

namespace kelvo::routes {

std::string host_and_port(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string service_url(std::string_view host, int port, std::string_view path) {
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host == "::") host = "::1";
  return fmt::format("http://{}{}", host_and_port(host, port), path);
}

}  // namespace kelvo::routes
