/*
 * Writes a host and port for messages, with brackets around a host that contains a colon.
 */
#include "kelvo/routes/endpoints.h"

#include <fmt/format.h>

namespace kelvo::routes {

std::string host_and_port(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace kelvo::routes
