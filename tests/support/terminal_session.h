#pragma once
// Runs a command line under a pseudo-terminal, as a user at a terminal runs
// it: each answer is typed only once its prompt is on the screen, so what
// the screen shows is what the program let the terminal echo. Bounded in
// time; a command still running at the end is killed (by its own pid).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kelvo::testing {

struct TerminalStep {
  std::string prompt;  // text to wait for on the screen
  std::string typed;   // then typed, as is ("\n" for Enter, "\x03" for Ctrl-C)
  std::function<void()> then = nullptr;  // done once typed: what else happens at that moment
};

struct TerminalResult {
  int exit_code = -1;  // -1 when it did not exit by itself
  std::string screen;  // everything the terminal showed
  bool echo_on = false;  // whether the terminal echoes input when the command is done
};

TerminalResult run_in_terminal(const std::string& command_line, const std::vector<TerminalStep>& steps,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kelvo::testing
