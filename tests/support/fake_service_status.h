#pragma once
// A stand-in for what a running `kelvo serve` says of itself, for the
// commands that check on it (chat, doctor, onboard).
#include <string>

#include "support/fake_http_server.h"

namespace kelvo::testing {

// `service` answers GET /internal/status as a kelvo serve serving
// `owner_digits` from `kelvo_home`, as PID 4242, with no run pending.
void answer_service_status(FakeHttpServer& service, const std::string& owner_digits, const std::string& kelvo_home);

}  // namespace kelvo::testing
