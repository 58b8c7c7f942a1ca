#pragma once
// The systemd unit that runs `kelvo serve`: a user unit (the owner's own
// manager; it runs while the owner is logged in, or always with lingering)
// or a system unit run as the dedicated user SYSTEM_USER. Both: this binary
// by its absolute path, the KELVO_HOME it was installed with, restarted on
// failure after RESTART_DELAY (but not after exit status 2, bad settings,
// which a restart cannot mend) until START_LIMIT_BURST failures within
// START_LIMIT_INTERVAL; stopped by SIGTERM to kelvo serve alone (it stops its
// bridge itself, after its own grace), killed only after STOP_TIMEOUT;
// files made private (umask 0077); hardening that leaves Node's JIT and the
// bridge's child process alone. The system unit may write only in KELVO_HOME
// (and a private /tmp). Values are written in systemd's quoting.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/service/service.h"

namespace kelvo::service_manager {

enum class Scope { User, System };

inline constexpr std::string_view UNIT_NAME = "kelvo.service";
inline constexpr std::string_view SYSTEM_USER = "kelvo";
// The first line of every unit kelvo writes: uninstall removes no other file.
inline constexpr std::string_view UNIT_MARK = "# Kelvo's service, written by `kelvo service install`";

inline constexpr std::chrono::seconds RESTART_DELAY{10};
inline constexpr std::chrono::minutes START_LIMIT_INTERVAL{10};
inline constexpr int START_LIMIT_BURST = 5;
inline constexpr std::chrono::seconds STOP_TIMEOUT{45};
static_assert(STOP_TIMEOUT > service::STOP_GRACE + std::chrono::seconds(10),
              "systemd must leave kelvo serve its grace and the bridge's stop before it kills");

// Where systemd looks for programs when a unit sets no PATH.
inline constexpr std::string_view MANAGER_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct UnitSettings {
  Scope scope = Scope::User;
  std::filesystem::path binary;  // absolute
  std::filesystem::path home;    // absolute
  // Variables the service needs beyond KELVO_HOME (PATH, KELVO_BRIDGE_DIR).
  std::vector<std::pair<std::string, std::string>> environment;
};

std::string unit_text(const UnitSettings& settings);

// Why `path` cannot be written into a unit (not UTF-8, a control
// character; for the program to run also a quote or a backslash, which
// systemd refuses in an executable's name), or nothing.
std::optional<std::string> unit_path_problem(std::string_view path, bool executable);

// `text` as one double-quoted word of a unit: backslash and quote escaped,
// "%" doubled (systemd's specifiers). ("$" stays: systemd expands variables
// only in a command's arguments, and the unit passes none from outside.)
std::string unit_word(std::string_view text);

}  // namespace kelvo::service_manager
