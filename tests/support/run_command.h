#pragma once
// Runs a shell command line (/bin/sh) for end-to-end tests of the kelvo
// binary, with /dev/null as its standard input unless the line pipes one in.
#include <string>

namespace kelvo::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

CommandResult run_command(const std::string& command_line);

}  // namespace kelvo::testing
