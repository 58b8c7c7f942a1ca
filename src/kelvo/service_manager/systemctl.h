#pragma once
// systemd's command-line client for one manager, the owner's (--user) or
// the system's: found on the PATH given, run without a shell within
// MANAGER_TIME_LIMIT, and `systemctl show`'s KEY=VALUE lines read.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/service_manager/program_run.h"
#include "kelvo/service_manager/unit_file.h"

namespace kelvo::service_manager {

// `enable --now` waits for the start; kelvo serve is up within seconds.
inline constexpr std::chrono::seconds MANAGER_TIME_LIMIT{60};

class Systemctl {
 public:
  // systemctl from the colon-separated `path_variable`; nothing when it is not there.
  static std::optional<Systemctl> find(const std::string& path_variable);

  // `systemctl [--user] ARGUMENTS...`.
  Result<ProgramOutput> run(Scope scope, const std::vector<std::string>& arguments) const;

  // The command as the owner would type it: "systemctl --user enable --now kelvo.service".
  static std::string command(Scope scope, std::string_view arguments);

 private:
  explicit Systemctl(std::filesystem::path program) : program_(std::move(program)) {}
  std::filesystem::path program_;
};

// Why a run failed, in one line: its first line of error (or of output),
// or how it ended.
std::string failure_words(const Result<ProgramOutput>& run);

// The properties `systemctl show -p A,B,...` printed, one KEY=VALUE a line.
std::map<std::string, std::string> show_properties(std::string_view output);

}  // namespace kelvo::service_manager
