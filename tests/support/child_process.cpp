/*
 * Runs a program with fork and execve and follows it from two sides: a pidfd tells when it ends,
 * and a reader thread drains its standard error into both a file and a string. The mutex guards
 * that string and the closed flag, and the condition variable wakes whoever waits on them. The
 * exit status lies outside the mutex, so wait() and signal() belong on one thread. Once it is set
 * the child has been reaped, and its PID is not used again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>


extern char** environ;

namespace kelvo::testing {
namespace {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const std::filesystem::path& output_dir)
    : out_file_(output_dir / "stdout.txt"), err_file_(output_dir / "stderr.txt") {
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string line = *entry;
    // An inherited variable that the caller also gives is left out, so each given name appears
    // once: with HOME=/x given, the test's own HOME is dropped and HOME=/x is added below.
    if (environment.count(line.substr(0, line.find('='))) == 0) env_text.push_back(line);
  }
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  // These arrays point into argv_text and env_text, which must not change from here on; execve
  // needs the null pointer at the end of both.
  std::vector<char*> argv, envp;
  for (auto& text : argv_text) argv.push_back(text.data());
  for (auto& text : env_text) envp.push_back(text.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The originals are close-on-exec, while the copies made by dup2 are not, so the program keeps
  // just its three standard streams.
  int err[2] = {-1, -1};
  if (in < 0 || out < 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("cannot prepare the child's streams");

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // A blocked signal stays blocked across execve, so the mask is cleared; otherwise the child
    // could miss a SIGTERM that the test has blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err[1]);
  if (pid_ < 0) {
    ::close(err[0]);
    throw std::runtime_error("cannot fork");
  }
  // If this call fails pidfd_ is negative, and wait() then returns nothing.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  err_reader_ = std::thread([this, pipe = err[0]] { read_errors(pipe); });
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The reader ends when the pipe's write side is closed, so the join has to come after the kill.
  if (err_reader_.joinable()) err_reader_.join();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::read_errors(int pipe) {
  std::ofstream file(err_file_, std::ios::binary | std::ios::trunc);
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(pipe, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    file.write(buffer, count);
    // The file is flushed before the string grows, so text that wait_for_err has found is already
    // in stderr.txt.
    file.flush();
    std::lock_guard lock(mutex_);
    err_.append(buffer, static_cast<size_t>(count));
    grew_.notify_all();
  }
  ::close(pipe);
  std::lock_guard lock(mutex_);
  err_closed_ = true;
  grew_.notify_all();
}

std::string ChildProcess::out() const { return read_file(out_file_); }

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit, std::size_t from) const {
  std::unique_lock lock(mutex_);
  // `from` is capped at the current size, so a larger value searches from the end.
  const auto found = [&] { return err_.find(text, std::min(from, err_.size())) != std::string::npos; };
  grew_.wait_for(lock, limit, [&] { return found() || err_closed_; });
  return found();
}

void ChildProcess::signal(int number) const {
  // After the child is reaped its PID may belong to another process, so nothing is sent.
  if (!status_ && pid_ > 0) ::kill(pid_, number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  pollfd ended{pidfd_, POLLIN, 0};
  int ready = -1;
  do {
    // A pidfd becomes readable when its process ends. An interrupted poll starts again with the
    // full limit.
    ready = pidfd_ < 0 ? -1 : ::poll(&ended, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Whatever it wrote last is read too before err() is asked (a process it
  // left behind holding the pipe gets the rest of `limit`).
  std::unique_lock lock(mutex_);
  // This second wait has its own limit, so the call can take up to twice `limit`.
  grew_.wait_for(lock, limit, [&] { return err_closed_; });
  return status_;
}

}  // namespace kelvo::testing
