#include "kelvo/bridge/program.h"

#include <date/date.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::bridge {

namespace fs = std::filesystem;

// status.json holds a few short fields.
constexpr std::size_t MAX_STATUS_BYTES = 64u << 10;

fs::path bridge_folder(const fs::path& kelvo_home) { return kelvo_home / "bridge"; }

bool has_linked_session(const fs::path& kelvo_home) {
  std::error_code error;
  return fs::is_regular_file(bridge_folder(kelvo_home) / "session" / "creds.json", error);
}

BridgeMode bridge_mode(const fs::path& kelvo_home) {
  if (cloud::has_cloud_settings(kelvo_home)) return BridgeMode::CloudApi;
  if (has_linked_session(kelvo_home)) return BridgeMode::LinkedDevice;
  return BridgeMode::None;
}

std::optional<BridgeReport> read_bridge_report(const fs::path& kelvo_home) {
  const auto bytes = core::files::read_whole_file(bridge_folder(kelvo_home) / "status.json", MAX_STATUS_BYTES);
  const auto status = bytes.ok() ? core::text::try_read_json(*bytes) : std::nullopt;
  if (!status || !status->is_object()) return std::nullopt;
  const auto writer = status->find("pid");
  const auto state = status->find("state");
  if (writer == status->end() || !writer->is_number_integer() || state == status->end() || !state->is_string()) {
    return std::nullopt;
  }
  const long long pid = writer->get<long long>();
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  BridgeReport report{static_cast<pid_t>(pid), state->get<std::string>(), std::nullopt, ""};
  if (const auto command = status->find("command"); command != status->end() && command->is_string()) {
    report.command = command->get<std::string>();
  }
  // Both bridges write it as JavaScript's toISOString() does: "2026-04-18T09:30:00.123Z".
  if (const auto since = status->find("since"); since != status->end() && since->is_string()) {
    std::istringstream in(since->get<std::string>());
    date::sys_time<std::chrono::milliseconds> moment;
    in >> date::parse("%FT%TZ", moment);
    if (!in.fail()) report.since = std::chrono::time_point_cast<std::chrono::microseconds>(moment);
  }
  return report;
}

std::optional<BridgeReport> connected_bridge(const fs::path& kelvo_home) {
  auto report = read_bridge_report(kelvo_home);
  if (!report || (report->state != "connected" && report->state != "running")) return std::nullopt;
  if (!report->command.empty() && report->command != "run") return std::nullopt;  // a link, not a bridge
  // A bridge that died leaves its last state behind.
  if (::kill(report->pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return report;
}

std::string last_bridge_state(const fs::path& kelvo_home, pid_t pid) {
  const auto report = read_bridge_report(kelvo_home);
  // A state an earlier bridge left says nothing about this one.
  return report && report->pid == pid ? report->state : "";
}

std::optional<fs::path> find_on_path(const std::string& name, const std::string& path) {
  std::stringstream entries(path);
  for (std::string dir; std::getline(entries, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

ProgramOrProblem find_program() {
  const char* path = std::getenv("PATH");
  const auto node = find_on_path("node", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  if (!node) return {std::nullopt, "node is not on PATH: install Node.js 20 or later (scripts/install-deps.sh says how)"};
  const char* override_dir = std::getenv("KELVO_BRIDGE_DIR");
  const bool overridden = override_dir != nullptr && *override_dir != '\0';
  const fs::path dir = overridden ? fs::path(override_dir) : fs::path(KELVO_BRIDGE_SOURCE_DIR);
  const fs::path script = dir / "src" / "main.js";
  std::error_code error;
  if (!fs::is_regular_file(script, error)) {
    return {std::nullopt, "the bridge's program is not at " + script.string() + " (set KELVO_BRIDGE_DIR to the bridge/ folder)"};
  }
  if (!fs::is_directory(dir / "node_modules", error) && !overridden) {
    return {std::nullopt, "the bridge's packages are not installed in " + dir.string() + ": run `make deps` (scripts/install-deps.sh)"};
  }
  return {NodeProgram{*node, script}, ""};
}

std::vector<std::string> command_line(const NodeProgram& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program.node.string(), program.script.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace kelvo::bridge
