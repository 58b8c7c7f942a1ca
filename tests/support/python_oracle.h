#pragma once
// Runs Debian's python3 as a reference implementation in table tests.
#include <string>
#include <vector>

namespace kelvo::testing {

// Runs `script` with `input` on its standard input; returns its output lines.
// Fails the calling test (and returns nothing) when python3 cannot run.
std::vector<std::string> run_python_lines(const std::string& script, const std::string& input);

}  // namespace kelvo::testing
