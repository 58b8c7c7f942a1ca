/*
 * Runs one bridge command on a home, either by replacing this process with the Node program or by
 * calling the cloud functions in it. run_command() settles the mode first, then finds the program
 * if one is needed, takes the home's lock, prepares the environment and ties itself to a
 * supervisor. The environment has to be complete before exec_program(), because execv() passes on
 * the variables as they stand at that moment. In the Cloud API mode the result is what the cloud
 * function returns.
 */
#include "kelvo/bridge/commands.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kelvo/bridge/cloud/cloud_commands.h"
#include "kelvo/bridge/program.h"
#include "kelvo/bridge/session_lock.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/time/zones.h"
#include "kelvo/health/health_figures.h"
#include "kelvo/routes/service_status.h"

namespace kelvo::bridge {

namespace {

constexpr int FAILED = 1;
// How long status waits for the running service's word on the channel's health.
constexpr std::chrono::seconds SERVICE_PROBE_TIMEOUT{2};

// The word serves both as the prefix of error lines and as the first argument of the Node program,
// so changing one here changes what that program is told to do.
std::string name_of(Command command) {
  switch (command) {
    case Command::Link: return "link";
    case Command::Run: return "run";
    case Command::Status: return "status";
    case Command::Logout: return "logout";
  }
  return "";
}

// A supervised bridge ends with its supervisor, however that ends.
bool follow_parent() {
  const char* parent = std::getenv(PARENT_PID_VARIABLE);
  if (parent == nullptr) return true;
  // Asked for before the parent is compared: if the supervisor died earlier, no signal would ever
  // come, but getppid() then gives another PID and the bridge refuses to start. In the other order
  // a death between the two steps would go unnoticed.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
  return std::to_string(getppid()) == parent;  // not already orphaned
}

[[noreturn]] void exec_program(const NodeProgram& program, const std::vector<std::string>& arguments) {
  const std::vector<std::string> words = command_line(program, arguments);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers lead into `words`, which must stay alive and unchanged until execv(). The null
  // added after them marks the end of the list.
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execv(program.node.c_str(), argv.data());
  std::cerr << "kelvo bridge: cannot start " << program.node.string() << ": " << std::strerror(errno) << "\n";
  std::exit(FAILED);
}

// The lines on the channel's health status ends with: the running service's
// figures, else kelvo.db's.
std::vector<std::string> health_lines(const core::config::Settings& settings) {
  const core::http::HttpClient http;
  const routes::StatusProbe probe =
      routes::probe_service(http, core::local::service_socket(settings.KELVO_HOME), SERVICE_PROBE_TIMEOUT);
  // Read after the probe, which may take up to its timeout, and used for both calls below so that
  // they share one moment.
  const auto now = core::time::system_clock().now();
  return health::health_lines(routes::home_health(probe, settings.KELVO_HOME, now), now,
                              core::time::zone_or_utc(settings.TIMEZONE));
}

}  // namespace

int run_command(Command command, const CommandOptions& options, const core::config::Settings& settings) {
  const std::string speaker = "kelvo bridge " + name_of(command);
  const BridgeMode mode = bridge_mode(settings.KELVO_HOME);
  if (mode == BridgeMode::CloudApi && command == Command::Link) {
    std::cerr << speaker << ": this home uses the WhatsApp Cloud API (`kelvo bridge setup-cloud`); run `kelvo bridge logout` "
              << "first to link a device instead\n";
    return FAILED;
  }
  std::optional<NodeProgram> program;
  // The cloud mode needs no Node program, so a missing one must not stop it. `program` is
  // therefore empty in that mode, and the cloud branch below returns in every case before it could
  // be used.
  if (mode != BridgeMode::CloudApi) {
    ProgramOrProblem found = find_program();
    if (!found.program) {
      std::cerr << speaker << ": " << found.problem << "\n";
      return FAILED;
    }
    program = std::move(found.program);
  }
  // The Node program reads the settings as they were read here.
  setenv("KELVO_HOME", settings.KELVO_HOME.c_str(), 1);

  std::optional<SessionLock> lock(std::in_place, settings.KELVO_HOME);
  // Read before status lets the lock go, since the holder's PID is still needed for what status
  // shows.
  const std::optional<pid_t> running = lock->holder();
  std::vector<std::string> health;
  if (command == Command::Status) {
    // Status only looks: it lets go before it shows, so it never keeps a bridge out.
    lock.reset();
    // Set or removed, never left alone: a value inherited from the calling process could otherwise
    // name a bridge that is not running.
    if (running) setenv("KELVO_BRIDGE_RUNNING_PID", std::to_string(*running).c_str(), 1);
    else unsetenv("KELVO_BRIDGE_RUNNING_PID");
    // The Node program prints them after its own lines.
    health = health_lines(settings);
    setenv(HEALTH_VARIABLE, fmt::format("{}", fmt::join(health, "\n")).c_str(), 1);
  } else if (!lock->held()) {
    // The lock can be missing for two reasons: another process holds it and its PID is known, or
    // the lock itself gives a problem to report.
    if (running) {
      std::cerr << speaker << ": another bridge already works on " << settings.KELVO_HOME.string() << " (PID "
                << *running << "); stop it first (it may be the one `kelvo serve` started)\n";
    } else {
      std::cerr << speaker << ": " << lock->problem() << "\n";
    }
    return FAILED;
  }
  if (!follow_parent()) return FAILED;

  if (mode == BridgeMode::CloudApi) {
    const auto env = core::config::process_environment();
    switch (command) {
      case Command::Run: return cloud::run_cloud_bridge(settings, env, std::cerr);
      case Command::Status: return cloud::show_cloud_status(settings, env, running, health, std::cout, std::cerr);
      case Command::Logout: return cloud::cloud_logout(settings, env, std::cout, std::cerr);
      // Link was refused at the top in this mode; the case is here to complete the switch.
      case Command::Link: break;
    }
    return FAILED;
  }
  std::vector<std::string> arguments{name_of(command)};
  if (options.pair_code) {
    arguments.push_back("--pair-code");
    arguments.push_back(*options.pair_code);
  }
  exec_program(*program, arguments);
}

}  // namespace kelvo::bridge
