#pragma once
// Runs a shell command line (/bin/sh) for end-to-end tests of the kelvo
// binary, with /dev/null as its standard input unless the line pipes one in.
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
};

CommandResult run_command(const std::string& command_line);

// A simple command (exec'd by the shell) run with `directory` covered by an
// empty read-only file system, in a mount namespace of its own; nothing
// when such namespaces are not allowed here.
std::optional<CommandResult> run_on_read_only(const std::filesystem::path& directory, const std::string& command);

}  // namespace kelvo::testing
