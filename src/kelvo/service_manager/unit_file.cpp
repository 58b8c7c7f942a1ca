/*
 * Builds the text of the systemd unit and checks that paths can stand in it. The same settings
 * give the same text, which lets callers compare it with an installed file. unit_word escapes
 * values but does not deal with control characters, so unit_path_problem has to turn those paths
 * down beforehand.
 */
#include "kelvo/service_manager/unit_file.h"

#include <fmt/format.h>

#include "kelvo/core/text/unicode.h"

namespace kelvo::service_manager {

std::optional<std::string> unit_path_problem(std::string_view path, bool executable) {
  if (!core::text::is_valid_utf8(path)) return "is not UTF-8";
  for (const char c : path) {
    // The cast matters where char is signed: bytes of 0x80 and above, as in accented letters,
    // would be negative and pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
    if (executable && (c == '"' || c == '\'' || c == '\\')) return "holds a quote or a backslash";
  }
  return std::nullopt;
}

// Quotes a value for a unit file, where % starts a specifier and must be doubled: 50% "a" becomes
// "50%% \"a\"".
std::string unit_word(std::string_view text) {
  std::string word = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      word += '\\';
      word += c;
    } else if (c == '%') {
      word += "%%";
    } else {
      word += c;
    }
  }
  return word + "\"";
}

std::string unit_text(const UnitSettings& settings) {
  const bool system = settings.scope == Scope::System;
  // The mark has to open the file, because uninstall recognises its own units by that prefix.
  std::string text = fmt::format("{}; `kelvo service uninstall{}` removes it.\n", UNIT_MARK, system ? " --system" : "");
  text += "[Unit]\n";
  text += "Description=Kelvo, a personal AI assistant on WhatsApp\n";
  // Only for the system manager; a user manager does not have this target.
  if (system) text += "After=network-online.target\nWants=network-online.target\n";
  text += fmt::format("# Restarted {} s after a failure; after {} failures within {} minutes it stays stopped\n"
                      "# until `systemctl{} reset-failed kelvo`.\n",
                      RESTART_DELAY.count(), START_LIMIT_BURST, START_LIMIT_INTERVAL.count(), system ? "" : " --user");
  text += fmt::format("StartLimitIntervalSec={}min\nStartLimitBurst={}\n", START_LIMIT_INTERVAL.count(), START_LIMIT_BURST);

  text += "\n[Service]\nType=exec\n";
  if (system) text += fmt::format("User={}\nGroup={}\n", SYSTEM_USER, SYSTEM_USER);
  text += fmt::format("ExecStart={} serve\n", unit_word(settings.binary.string()));
  // The whole assignment is quoted, not just the value, so a space in the path does not split it
  // in two.
  text += fmt::format("Environment={}\n", unit_word("KELVO_HOME=" + settings.home.string()));
  for (const auto& [name, value] : settings.environment) text += fmt::format("Environment={}\n", unit_word(fmt::format("{}={}", name, value)));
  text += fmt::format("Restart=on-failure\nRestartSec={}s\n", RESTART_DELAY.count());
  text += "# Exit status 2 is a setting or a database to mend first: a restart would not help.\n";
  text += "RestartPreventExitStatus=2\n";
  text += fmt::format("# kelvo serve stops taking messages, gives the run under way {} s, then stops its bridge:\n"
                      "# SIGTERM goes to it alone, and the rest is killed only after the time-out.\n",
                      service::STOP_GRACE.count());
  text += fmt::format("KillSignal=SIGTERM\nKillMode=mixed\nTimeoutStopSec={}s\n", STOP_TIMEOUT.count());
  text += "UMask=0077\n";
  // No MemoryDenyWriteExecute: Node's JIT writes code.
  text += "NoNewPrivileges=yes\nLockPersonality=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\nSystemCallArchitectures=native\n";
  if (system) {
    text += "# Writes only in KELVO_HOME and a private /tmp.\n";
    // `strict` makes the file system read-only for the service, so the home must be listed or
    // Kelvo could not write there.
    text += fmt::format("ProtectSystem=strict\nReadWritePaths={}\n", unit_word(settings.home.string()));
    text += "ProtectHome=read-only\nPrivateTmp=yes\nPrivateDevices=yes\n";
    text += "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\nProtectControlGroups=yes\n";
    text += "ProtectClock=yes\nProtectHostname=yes\nRestrictNamespaces=yes\n";
    // The empty CapabilityBoundingSet leaves the service without any capabilities.
    text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\nCapabilityBoundingSet=\n";
  }
  // User managers start default.target; multi-user.target belongs to the system manager.
  text += fmt::format("\n[Install]\nWantedBy={}\n", system ? "multi-user.target" : "default.target");
  return text;
}

}  // namespace kelvo::service_manager
