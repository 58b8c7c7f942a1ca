#pragma once
// `kelvo service install|uninstall|status`: the systemd unit of unit_file.h
// in the owner's or the system's unit folder, and what systemd says of it.
//
// install writes the unit atomically (mode 0644), never over a different
// one without `force`, then has systemd take it (daemon-reload, enable
// --now) when systemctl is there and its manager answers, saying each step
// it ran, or else the commands to run; it starts nothing while another
// kelvo serve holds the home. A user unit comes with the advice on
// lingering; a system unit with how to make its user and give it the home
// (no user is made here). uninstall stops and disables the unit, and
// removes only a file that kelvo wrote (any with `force`). status shows,
// for both folders, whether a unit is there and matches this binary and
// home, the manager's view (state, PID, since when, restarts), or plainly
// that systemd is not available; and whether a kelvo serve runs for the
// home. Normal output to `out`, errors to `err`; exit 0, 2 for bad input,
// 1 for a failure. Never throws but for memory.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/config/settings.h"
#include "kelvo/service_manager/unit_file.h"

namespace kelvo::service_manager {

// Everything the commands take from the machine, so tests can place it.
struct ServiceContext {
  std::filesystem::path user_unit_dir;                            // ~/.config/systemd/user
  std::filesystem::path system_unit_dir = "/etc/systemd/system";
  std::filesystem::path linger_dir = "/var/lib/systemd/linger";   // a file per lingering user
  std::filesystem::path binary;                                   // this kelvo, absolute
  std::filesystem::path home;                                     // KELVO_HOME, absolute
  std::string user_name;                                          // who runs this
  std::string path_variable;                                      // PATH, for systemctl and node
  std::optional<std::string> bridge_dir;                          // KELVO_BRIDGE_DIR, when set
  std::vector<std::string> settings_in_environment;               // settings' names set as variables
};

// The context of this process. Throws config::SettingsError when KELVO_HOME
// cannot be a home.
ServiceContext service_context(const core::config::Environment& env);

struct ServiceOptions {
  Scope scope = Scope::User;
  bool force = false;
  bool print = false;  // install: write the unit to `out` instead
};

int install_service(const ServiceOptions& options, const ServiceContext& context, std::ostream& out, std::ostream& err);
int uninstall_service(const ServiceOptions& options, const ServiceContext& context, std::ostream& out, std::ostream& err);
int service_status(const ServiceContext& context, std::ostream& out);

}  // namespace kelvo::service_manager
