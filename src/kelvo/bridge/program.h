#pragma once
// Where the linked-device bridge's Node program lives and what starts it:
// node from PATH, the program folder from KELVO_BRIDGE_DIR or else the
// source tree this binary was built from. Paths of the bridge's state in a
// home, and the mode it holds. Never throws.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::bridge {

// $KELVO_HOME/bridge/, the bridge's own folder (0700).
std::filesystem::path bridge_folder(const std::filesystem::path& kelvo_home);
// True once `kelvo bridge link` saved a session in that home.
bool has_linked_session(const std::filesystem::path& kelvo_home);

// How the home reaches WhatsApp, as set up: a device linked by `kelvo bridge
// link` (the Node program), the Cloud API's settings of `kelvo bridge
// setup-cloud` (in this binary), or neither yet.
enum class BridgeMode { None, LinkedDevice, CloudApi };
BridgeMode bridge_mode(const std::filesystem::path& kelvo_home);
// What a bridge last wrote of itself in status.json: its PID, its state
// ("connected", "connecting", "logged_out", ...; the Cloud API's bridge
// "running", "stopped", "misconfigured") and since when, and which command
// wrote it ("run", "link"; "" when it does not say); nothing when the file
// is missing or holds no PID and state.
struct BridgeReport {
  pid_t pid = 0;
  std::string state;
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> since;
  std::string command;
};
std::optional<BridgeReport> read_bridge_report(const std::filesystem::path& kelvo_home);
// The report of a bridge that runs now (its PID is a live process, and no
// link under way wrote it), when it says it is connected: the linked device
// to WhatsApp, the Cloud API's bridge serving Meta's webhook.
std::optional<BridgeReport> connected_bridge(const std::filesystem::path& kelvo_home);
// The state the bridge process `pid` left in status.json ("logged_out",
// "replaced", ...), or "" when that file holds none of that process's.
std::string last_bridge_state(const std::filesystem::path& kelvo_home, pid_t pid);

struct NodeProgram {
  std::filesystem::path node;    // the node executable
  std::filesystem::path script;  // bridge/src/main.js
};

// The program to start, or why it cannot be started (in words for the owner).
struct ProgramOrProblem {
  std::optional<NodeProgram> program;
  std::string problem;
};
ProgramOrProblem find_program();

// The first executable `name` in the PATH given (colon-separated).
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path);

// argv for node: node, the script, then `arguments`.
std::vector<std::string> command_line(const NodeProgram& program, const std::vector<std::string>& arguments);

}  // namespace kelvo::bridge
