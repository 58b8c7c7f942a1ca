#pragma once
// Runs a shell command line for end-to-end tests of the kelvo binary.
#include <string>

namespace kelvo::testing {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

CommandResult run_command(const std::string& command_line);

}  // namespace kelvo::testing
