/*
 * Runs a command through popen, which carries standard output alone; standard error goes to a
 * temporary file that is read back after the command has ended.
 */
#include "support/run_command.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kelvo::testing {

CommandResult run_command(const std::string& command_line) {
  CommandResult result;
  const TempDir dir;
  const auto err_file = dir.path() / "stderr";
  // The parentheses make both redirections cover the whole line, so in "a; b" they hold for a as
  // well as b.
  FILE* pipe = ::popen(("( " + command_line + " ) 2>" + err_file.string() + " </dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_file, std::ios::binary);
  std::stringstream err_text;
  err_text << err.rdbuf();
  result.err = err_text.str();
  return result;
}

std::optional<CommandResult> run_on_read_only(const std::filesystem::path& directory, const std::string& command) {
  // Tried first on a harmless command, so that a missing permission is not mistaken for a failure
  // of the command itself.
  if (run_command("unshare -m true").exit_code != 0) return std::nullopt;
  return run_command("unshare -m sh -c \"mount -t tmpfs -o ro,mode=0700 kelvo-ro '" + directory.string() +
                     "' && exec " + command + "\"");
}

}  // namespace kelvo::testing
