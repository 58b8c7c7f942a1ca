#pragma once
// A program started as a child for end-to-end tests: its environment is the
// test's plus the given variables, its standard input is /dev/null and its
// standard output and error go to files that the test reads while it runs.
// Ended by its PID only: the destructor kills it (SIGKILL) when it still runs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

class ChildProcess {
 public:
  // `output_dir` receives stdout.txt and stderr.txt.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, const std::filesystem::path& output_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard error holds `text`; false after `limit` or when the child ended.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void signal(int number) const;
  // The exit status once it ended within `limit` (-1 when killed by a signal).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_file_;
  std::filesystem::path err_file_;
};

}  // namespace kelvo::testing
