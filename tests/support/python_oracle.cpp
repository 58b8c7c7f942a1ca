#include "support/python_oracle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvo::testing {

std::vector<std::string> run_python_lines(const std::string& script, const std::string& input) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto stamp = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  const auto script_path = dir / ("kelvo-oracle-" + stamp + ".py");
  const auto input_path = dir / ("kelvo-oracle-" + stamp + ".in");
  std::ofstream(script_path) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  const std::string command = "/usr/bin/python3 " + script_path.string() + " < " + input_path.string();
  std::vector<std::string> lines;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << "python3 failed";
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
  } else {
    ADD_FAILURE() << "cannot run python3";
  }
  std::filesystem::remove(script_path);
  std::filesystem::remove(input_path);
  return lines;
}

}  // namespace kelvo::testing
