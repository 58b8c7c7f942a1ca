#pragma once
// `kelvo serve`: the assistant service. It opens kelvo.db, binds the
// settings once (MASTER_NUMBER, the Groq keys and models), starts the
// scheduler and the conversation worker, starts the WhatsApp bridge as a
// child when asked and linked, and serves the webhook routes on host:port
// until SIGINT or SIGTERM. Then it stops taking connections, closes idle
// ones, lets the requests under way be answered and the worker finish the
// run under way and the waiting ones, all within one STOP_GRACE, stops the
// scheduler, then the bridge, and returns.
#include <chrono>
#include <string>

#include "kelvo/core/config/settings.h"

namespace kelvo::service {

inline constexpr std::chrono::seconds STOP_GRACE{30};

// The process exit status: 0 after a clean stop, 1 when the service cannot
// start (the port is taken, the database cannot be opened). Never throws.
int serve(const core::config::Settings& settings, const std::string& host, int port, bool supervise_bridge);

}  // namespace kelvo::service
