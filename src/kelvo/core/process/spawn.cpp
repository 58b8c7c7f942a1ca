/*
 * Starts a program by collecting stream actions and process attributes and handing both to
 * posix_spawn, which applies them in the child before the program runs. The caller's own
 * descriptors, signal mask and process group stay as they are.
 */
#include "kelvo/core/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace kelvo::core::process {
namespace {

// Pointers into `words`, ending with the null an exec wants.
std::vector<char*> c_strings(const std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  // The pointers lead into the strings of the caller's vector, so that vector must outlive the
  // result and stay unchanged.
  for (const std::string& word : words) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void give_stream(posix_spawn_file_actions_t& actions, int fd, int target, int null_mode) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  } else {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_mode, 0);
  }
}

}  // namespace

Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const SpawnOptions& options) {
  if (argv.empty()) return Status::invalid_input("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  give_stream(actions, options.input, STDIN_FILENO, O_RDONLY);
  give_stream(actions, options.output, STDOUT_FILENO, O_WRONLY);
  give_stream(actions, options.error, STDERR_FILENO, O_WRONLY);
  // Actions run in the order they were added. This one must follow the three streams, or it would
  // close their source descriptors before they are copied.
  if (options.close_other_descriptors) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across an exec, so these are put back to their default action
  // explicitly.
  for (int number : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGXCPU, SIGXFSZ}) sigaddset(&defaults, number);
  // The service blocks its stop signals in every thread; the child must not inherit that.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new group whose id is the child's own PID.
  posix_spawnattr_setpgroup(&attributes, 0);
  // An attribute set above has no effect unless its flag is named here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::vector<char*> args = c_strings(argv);
  const std::vector<char*> envp = c_strings(environment);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv.front().c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself and need not set errno.
  if (failed != 0) return Status::unavailable(std::strerror(failed));
  return pid;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace kelvo::core::process
