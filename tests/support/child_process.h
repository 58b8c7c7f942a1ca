#pragma once
// A program started as a child for end-to-end tests: its environment is the
// test's plus the given variables, its standard input is /dev/null, its
// standard output goes to a file and its standard error to a file too,
// through a pipe that the test watches, so a test waits for a line rather
// than for time. Ended by its PID only: the destructor kills it (SIGKILL)
// when it still runs.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/waits.h"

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
  // Waits until standard error holds `text` (after what it held at `from`,
  // a size err() had); false when the child closed its standard error
  // without writing it, or after `limit`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = HANG_GUARD,
                    std::size_t from = 0) const;
  void signal(int number) const;
  // The exit status once it ended within `limit` (-1 when killed by a signal),
  // once all it wrote to standard error has been read.
  std::optional<int> wait(std::chrono::milliseconds limit = HANG_GUARD);

 private:
  void read_errors(int pipe);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_file_;
  std::filesystem::path err_file_;

  mutable std::mutex mutex_;
  mutable std::condition_variable grew_;
  std::string err_;
  bool err_closed_ = false;
  std::thread err_reader_;
};

}  // namespace kelvo::testing
