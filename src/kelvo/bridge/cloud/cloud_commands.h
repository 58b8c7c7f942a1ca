#pragma once
// `kelvo bridge run|status|logout` for a home in the Cloud API mode, in this
// process. The caller holds the home's bridge lock for run and logout.
//   run:    serves both sides until SIGINT or SIGTERM (exit 0); 2 when the
//           settings cannot be used (status.json then says "misconfigured",
//           so `kelvo serve` does not start it again and again), 1 when it
//           cannot start.
//   status: the mode, the number's id, the webhook, the template, whether a
//           bridge runs, what waits for Kelvo, then the lines given on the
//           channel's health. Secrets only masked.
//   logout: removes the mode's settings and state (the spool stays).
// Normal output to `out`, errors to `err`; logs through the installed sink.
#include <sys/types.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/config/settings.h"

namespace kelvo::bridge::cloud {

int run_cloud_bridge(const core::config::Settings& settings, const core::config::Environment& env, std::ostream& err);

int show_cloud_status(const core::config::Settings& settings, const core::config::Environment& env,
                      std::optional<pid_t> running, const std::vector<std::string>& health, std::ostream& out,
                      std::ostream& err);

int cloud_logout(const core::config::Settings& settings, const core::config::Environment& env, std::ostream& out,
                 std::ostream& err);

// The state a bridge left in status.json that `kelvo serve` does not restart.
inline constexpr const char* MISCONFIGURED_STATE = "misconfigured";

}  // namespace kelvo::bridge::cloud
