/*
 * Writes script and input to a temporary folder, runs python3 on them through the shell and splits
 * what it prints into lines.
 */
#include "support/python_oracle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kelvo::testing {

std::vector<std::string> run_python_lines(const std::string& script, const std::string& input) {
  const TempDir dir;
  const auto script_path = dir.path() / "oracle.py";
  const auto input_path = dir.path() / "oracle.in";
  // Both temporary streams close at the end of their statements, so the files are complete before
  // python3 starts.
  std::ofstream(script_path) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  // The inner redirection gives python3 the input; the runner's own stdin is unused.
  const auto result = run_command("(/usr/bin/python3 " + script_path.string() + " < " + input_path.string() + ")");
  EXPECT_EQ(result.exit_code, 0) << "python3 failed: " << result.err;
  std::vector<std::string> lines;
  std::istringstream stream(result.out);
  // The final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace kelvo::testing
