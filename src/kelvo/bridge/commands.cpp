#include "kelvo/bridge/commands.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "kelvo/bridge/program.h"
#include "kelvo/bridge/session_lock.h"

namespace kelvo::bridge {

namespace {

constexpr int FAILED = 1;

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
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
  return std::to_string(getppid()) == parent;  // not already orphaned
}

[[noreturn]] void exec_program(const NodeProgram& program, const std::vector<std::string>& arguments) {
  const std::vector<std::string> words = command_line(program, arguments);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execv(program.node.c_str(), argv.data());
  std::cerr << "kelvo bridge: cannot start " << program.node.string() << ": " << std::strerror(errno) << "\n";
  std::exit(FAILED);
}

}  // namespace

int run_command(Command command, const CommandOptions& options, const core::config::Settings& settings) {
  const std::string speaker = "kelvo bridge " + name_of(command);
  const ProgramOrProblem found = find_program();
  if (!found.program) {
    std::cerr << speaker << ": " << found.problem << "\n";
    return FAILED;
  }
  // The Node program reads the settings as they were read here.
  setenv("KELVO_HOME", settings.KELVO_HOME.c_str(), 1);

  SessionLock lock(settings.KELVO_HOME);
  if (!lock.held() && !lock.holder() && !lock.problem().empty() && command != Command::Status) {
    std::cerr << speaker << ": " << lock.problem() << "\n";
    return FAILED;
  }
  if (command == Command::Status) {
    if (lock.holder()) setenv("KELVO_BRIDGE_RUNNING_PID", std::to_string(*lock.holder()).c_str(), 1);
    else unsetenv("KELVO_BRIDGE_RUNNING_PID");
  } else if (!lock.held()) {
    const std::string who = lock.holder() ? " (PID " + std::to_string(*lock.holder()) + ")" : "";
    std::cerr << speaker << ": another bridge already works on " << settings.KELVO_HOME.string() << who
              << "; stop it first (it may be the one `kelvo serve` started)\n";
    return FAILED;
  }
  if (!follow_parent()) return FAILED;

  std::vector<std::string> arguments{name_of(command)};
  if (options.pair_code) {
    arguments.push_back("--pair-code");
    arguments.push_back(*options.pair_code);
  }
  exec_program(*found.program, arguments);
}

}  // namespace kelvo::bridge
