#pragma once
// `kelvo bridge link|run|status|logout`: the WhatsApp bridge's commands, in
// the mode the home holds (program.h). Each first takes the home's bridge
// lock (link, run and logout; status only looks at its holder and lets it
// go, and ends with the channel's health, from the running service or else
// kelvo.db). In the
// linked-device mode (and before any set-up) each then starts the bridge's
// Node program in this process's place (exec); in the Cloud API mode run,
// status and logout run here (cloud/cloud_commands.h), and link is refused.
// `kelvo bridge setup-cloud` is cloud/setup_cloud.h.
#include <optional>
#include <string>

#include "kelvo/core/config/settings.h"

namespace kelvo::bridge {

enum class Command { Link, Run, Status, Logout };

struct CommandOptions {
  std::optional<std::string> pair_code;  // link: the number to pair by code instead of a QR
};

// Variables a supervised bridge gets (see supervisor.h): the supervisor's PID,
// so the bridge ends when the supervisor dies; the socket the service
// listens on (else the bridge takes the home's run/kelvo.sock).
inline constexpr const char* PARENT_PID_VARIABLE = "KELVO_BRIDGE_PARENT_PID";
inline constexpr const char* SERVICE_SOCKET_VARIABLE = "KELVO_SERVICE_SOCKET";
// What status gives the Node program to print after its own lines: the
// channel's health (health/health_figures.h), one line per line of it.
inline constexpr const char* HEALTH_VARIABLE = "KELVO_BRIDGE_HEALTH";

// Returns only on failure, with the exit status (1) after one line on stderr;
// otherwise the process becomes the bridge.
int run_command(Command command, const CommandOptions& options, const core::config::Settings& settings);

}  // namespace kelvo::bridge
