/*
 * Finds systemctl, runs it for one of the two managers, and turns what it printed into a one-line
 * reason or a map of properties. The same scope decides `--user` both in the command run and in
 * the command shown to the owner.
 */
#include "kelvo/service_manager/systemctl.h"

#include <fmt/format.h>

#include "kelvo/bridge/program.h"
#include "kelvo/core/text/terminal_text.h"

namespace kelvo::service_manager {
namespace {

// Skips leading blank lines, so "\n\nFailed to connect\nmore" gives "Failed to connect"; blank
// text gives an empty string.
std::string first_line_of(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  text.remove_prefix(start);
  return core::text::terminal_line(text.substr(0, text.find('\n')), 200);
}

}  // namespace

std::optional<Systemctl> Systemctl::find(const std::string& path_variable) {
  const auto program = bridge::find_on_path("systemctl", path_variable);
  if (!program) return std::nullopt;
  return Systemctl(*program);
}

Result<ProgramOutput> Systemctl::run(Scope scope, const std::vector<std::string>& arguments) const {
  std::vector<std::string> words;
  if (scope == Scope::User) words.emplace_back("--user");
  words.insert(words.end(), arguments.begin(), arguments.end());
  return run_program(program_, words, MANAGER_TIME_LIMIT);
}

std::string Systemctl::command(Scope scope, std::string_view arguments) {
  return fmt::format("systemctl{} {}", scope == Scope::User ? " --user" : "", arguments);
}

std::string failure_words(const Result<ProgramOutput>& run) {
  if (!run.ok()) return run.status().message();
  std::string words = first_line_of(run->err);
  if (words.empty()) words = first_line_of(run->out);
  if (!words.empty()) return words;
  // run_program leaves a negative code for a child that did not exit by itself.
  return run->exit_code < 0 ? "it was ended by a signal" : fmt::format("exit status {}", run->exit_code);
}

std::map<std::string, std::string> show_properties(std::string_view output) {
  std::map<std::string, std::string> properties;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Lines without one are
    // skipped, and for a repeated key emplace keeps the first value.
    if (const std::size_t equals = line.find('='); equals != std::string_view::npos) {
      properties.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return properties;
}

}  // namespace kelvo::service_manager
