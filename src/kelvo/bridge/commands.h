#pragma once
// `kelvo bridge link|run|status|logout`: the WhatsApp bridge's commands.
// In the linked-device mode each starts the bridge's Node program in this
// process's place (exec), after taking the home's bridge lock (link, run and
// logout; status only looks at it). A second mode (the Cloud API, in C++)
// would be chosen here by what the home holds.
#include <optional>
#include <string>

#include "kelvo/core/config/settings.h"

namespace kelvo::bridge {

enum class Command { Link, Run, Status, Logout };

struct CommandOptions {
  std::optional<std::string> pair_code;  // link: the number to pair by code instead of a QR
};

// Variables a supervised bridge gets (see supervisor.h): the supervisor's PID,
// so the bridge ends when the supervisor dies.
inline constexpr const char* PARENT_PID_VARIABLE = "KELVO_BRIDGE_PARENT_PID";

// Returns only on failure, with the exit status (1) after one line on stderr;
// otherwise the process becomes the bridge.
int run_command(Command command, const CommandOptions& options, const core::config::Settings& settings);

}  // namespace kelvo::bridge
