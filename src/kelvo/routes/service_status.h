#pragma once
// What the running `kelvo serve` says of itself (GET /internal/status), for
// the commands that check on it: kelvo chat, kelvo doctor, kelvo onboard,
// kelvo bridge status. They ask on the home's socket (run/kelvo.sock), where
// no other process can answer in the service's place.
#include <chrono>
#include <filesystem>
#include <optional>

#include "kelvo/core/http/http_client.h"
#include "kelvo/routes/webhook_routes.h"

namespace kelvo::routes {

// Its status when kelvo serve answered with one; else the exchange itself,
// for the words (no answer, a refusal, someone else on the port).
struct StatusProbe {
  std::optional<ServiceStatus> status;
  Result<core::http::Response> exchange;
};

// Asks the service listening on `socket` (the home's run/kelvo.sock). Never throws.
StatusProbe probe_service(const core::http::HttpClient& http, const std::filesystem::path& socket,
                          std::chrono::milliseconds timeout);

// A request to the service on `socket` at `path` ("http://localhost/path").
core::http::Request service_request(const std::filesystem::path& socket, std::string_view path);

// The channel's health in the home `kelvo_home`: the figures of the service
// that answered `probe` when it serves that home and tells them, else those
// its kelvo.db holds (read-only). Never throws.
health::HomeHealth home_health(const StatusProbe& probe, const std::filesystem::path& kelvo_home,
                               core::time::TimePoint now);

}  // namespace kelvo::routes
