#pragma once
// A stand-in for what a running `kelvo serve` says of itself, for the
// commands that check on it (chat, doctor, onboard).
#include <optional>
#include <string>

#include "kelvo/health/health_figures.h"

#include "support/fake_http_server.h"

namespace kelvo::testing {

// `service` answers GET /internal/status as a kelvo serve serving
// `owner_digits` from `kelvo_home`, as PID 4242, with no run pending, and
// with `health` when given (else as a service that tells none).
void answer_service_status(FakeHttpServer& service, const std::string& owner_digits, const std::string& kelvo_home,
                           const std::optional<health::HealthFigures>& health = std::nullopt);

}  // namespace kelvo::testing
