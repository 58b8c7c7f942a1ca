#pragma once
// Starting a child program. The child gets the standard streams the caller
// names (/dev/null for each it does not), an empty signal mask and the
// default action for the signals a service blocks or ignores, and a process
// group of its own (so a Ctrl-C reaches the service only, and what the
// child starts can be ended with it). Never throws but for memory.
#include <sys/types.h>

#include <string>
#include <vector>

#include "kelvo/core/status/status.h"

namespace kelvo::core::process {

struct SpawnOptions {
  // Descriptors for the child's standard input, output and error; -1: /dev/null.
  int input = -1;
  int output = -1;
  int error = -1;
  // Close every other descriptor in the child, not only those marked close-on-exec.
  bool close_other_descriptors = false;
};

// Starts argv[0] (a path; PATH is not searched) with `argv` and the
// "NAME=value" entries of `environment`. The child's PID, or Unavailable
// saying why it could not be started.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const SpawnOptions& options = {});

// This process's environment, as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace kelvo::core::process
