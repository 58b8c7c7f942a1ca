#pragma once
// Runs a program to its end and keeps what it printed: no shell (the
// arguments go as they are), standard input from /dev/null, at most
// MAX_OUTPUT_BYTES of each output kept, and a time limit after which the
// child is killed with what it started (its process group, which has the
// child's PID). Never throws but for memory.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo/core/status/status.h"

namespace kelvo::service_manager {

inline constexpr std::size_t MAX_OUTPUT_BYTES = std::size_t{64} << 10;

struct ProgramOutput {
  int exit_code = -1;  // -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// Unavailable when it cannot be started or does not end within `limit`.
Result<ProgramOutput> run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit);

}  // namespace kelvo::service_manager
