/*
 * Runs the media reader as a child process and turns its output into an answer or a MediaFailure.
 * run() puts the input into a memory file, starts the child with that file and a pipe, and lets
 * collect() gather the output under a deadline and a size limit. Then it reaps the child and
 * judges in turn how collecting ended, how the child exited and what the header line says.
 * Descriptors and the child belong to scoped objects, so an early return releases them. A
 * MediaReader itself keeps only the program's path and the deadline, and run() changes neither.
 */
#include "kelvo/core/media/media_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/media/reader_protocol.h"
#include "kelvo/core/process/spawn.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::core::media {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

MediaFailure reader_failed(std::string detail) { return {MediaProblem::ReaderFailed, std::move(detail)}; }

std::string errno_text(int error) { return std::strerror(error); }

// The input as an unnamed file in memory, read from its start.
std::optional<files::UniqueFd> memory_file(std::string_view input, std::string& why) {
  // Close-on-exec keeps the input from leaking into a program that another thread starts
  // meanwhile.
  files::UniqueFd file(memfd_create("kelvo-media-input", MFD_CLOEXEC));
  if (!file.valid()) {
    why = "cannot make the reader's input: " + errno_text(errno);
    return std::nullopt;
  }
  if (const auto error = files::write_all(file.get(), input)) {
    why = "cannot write the reader's input: " + errno_text(*error);
    return std::nullopt;
  }
  // Writing left the offset at the end, and the child shares that offset through the inherited
  // descriptor; without the rewind it would read an empty input.
  if (lseek(file.get(), 0, SEEK_SET) != 0) {
    why = "cannot rewind the reader's input: " + errno_text(errno);
    return std::nullopt;
  }
  return file;
}

// The child, waited for on every path out: killed when it still runs.
class Child {
 public:
  // The pidfd lets poll() watch for the child's end together with its output. Where the kernel
  // refuses one, the descriptor is negative and collect() falls back to the closing of the output.
  explicit Child(pid_t pid) : pid_(pid), exit_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    // Until it is reaped, an ended child keeps its pid, so the signal cannot hit another process.
    // After wait() the number may be reused, which is why the flag guards the kill.
    if (!reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int exit_fd() const { return exit_.get(); }
  // Call it only before wait(), while the pid still belongs to this child.
  void kill_now() { kill(pid_, SIGKILL); }
  int wait() {
    int status = 0;
    // A signal handled by this thread may interrupt the wait, so it is taken up again; the raw
    // status goes back for the W... macros to read.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  files::UniqueFd exit_;  // readable once the child has ended
  bool reaped_ = false;
};

// The reader's environment: nothing but a sanitizer build's options, so it
// runs as the tests' own does; these hold no secret.
std::vector<std::string> reader_environment() {
  std::vector<std::string> kept;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // An unset variable is left out, while one set to nothing is passed on as "NAME=".
    if (const char* value = std::getenv(name)) kept.push_back(std::string(name) + "=" + value);
  }
  return kept;
}

// The failure a reader's header names ("unreadable", "encrypted", ...), with its
// "detail"; ReaderFailed for a name it should not have used.
MediaFailure failure_from_header(const Json& header) {
  // run() has already checked that "outcome" is a string. If "detail" is absent or no string, the
  // word itself serves: "encrypted" alone gives the detail "encrypted".
  const auto word = header.value("outcome", std::string());
  const auto detail = header.contains("detail") && header["detail"].is_string() ? header["detail"].get<std::string>()
                                                                                : std::string(word);
  const auto problem = problem_from_word(word);
  if (!problem) return reader_failed(fmt::format("the reader answered an unknown outcome \"{}\"", word));
  return {*problem, detail};
}

enum class Ending { Finished, Deadline, TooLong };

// Reads the child's output until it closes and the child has ended, the
// deadline passes, or more than `limit` bytes came.
Ending collect(Child& child, int output, std::size_t limit, Clock::time_point deadline, std::string& answer) {
  bool output_open = true;
  bool ended = child.exit_fd() < 0;  // without a pidfd, the closed output stands for the end
  std::array<char, std::size_t{64} << 10> buffer{};
  while (output_open || !ended) {
    // Worked out anew on each turn, so output that trickles in cannot extend the deadline: 15 s
    // into a limit of 20 s, poll() gets at most 5000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Ending::Deadline;
    // poll() skips a negative descriptor, so a side that is done no longer wakes the loop.
    std::array<pollfd, 2> watched{pollfd{output_open ? output : -1, POLLIN, 0},
                                  pollfd{ended ? -1 : child.exit_fd(), POLLIN, 0}};
    const int ready = poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Ending::Deadline;
    if (watched[1].revents != 0) ended = true;
    // Any event counts, not just POLLIN: a pipe closed with nothing left in it reports only
    // POLLHUP, and the read below then returns 0.
    if (watched[0].revents != 0) {
      const ssize_t count = read(output, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        output_open = false;
        if (child.exit_fd() < 0) ended = true;
        continue;
      }
      answer.append(buffer.data(), static_cast<std::size_t>(count));
      // Tested after appending, so the answer may exceed the limit by up to one buffer of 64 KiB
      // before reading stops; an answer of exactly `limit` bytes is accepted.
      if (answer.size() > limit) return Ending::TooLong;
    }
  }
  return Ending::Finished;
}

}  // namespace

std::string_view problem_name(MediaProblem problem) {
  // There is no default case, so a compiler can warn when a new MediaProblem has no text here.
  switch (problem) {
    case MediaProblem::TooLarge:
      return "too large";
    case MediaProblem::WrongType:
      return "not a kind that is read";
    case MediaProblem::Unreadable:
      return "unreadable";
    case MediaProblem::Encrypted:
      return "protected by a password";
    case MediaProblem::NoText:
      return "without text";
    case MediaProblem::TooManyPixels:
      return "too many pixels";
    case MediaProblem::TooSlow:
      return "too slow to read";
    case MediaProblem::ReaderFailed:
      return "reader failed";
  }
  return "reader failed";
}

MediaReader::MediaReader(fs::path program, std::chrono::milliseconds deadline)
    : program_(std::move(program)), deadline_(deadline) {}

fs::path MediaReader::beside_this_program() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  // If the link cannot be read, the directory is empty and the result is the bare relative name.
  return (error ? fs::path() : self.parent_path()) / "kelvo-media-reader";
}

MediaResult<ReaderAnswer> MediaReader::run(const std::string& command, const std::vector<std::string>& arguments,
                                           std::string_view input, std::size_t max_answer_bytes) const {
  std::string why;
  const auto input_file = memory_file(input, why);
  if (!input_file) return reader_failed(why);
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
    return reader_failed("cannot make the reader's pipe: " + errno_text(errno));
  const files::UniqueFd output(pipe_fds[0]);
  files::UniqueFd output_end(pipe_fds[1]);

  std::vector<std::string> argv{program_.string(), command};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The memory file as standard input, the pipe as standard output, no other descriptor.
  const auto pid = process::spawn(argv, reader_environment(),
                                  {.input = input_file->get(), .output = output_end.get(), .close_other_descriptors = true});
  if (!pid.ok()) {
    return reader_failed(fmt::format("the media reader cannot be started ({}): {}", argv.front(), pid.status().message()));
  }
  // The parent's copy of the write end must go before collecting; while it is open, the pipe never
  // reports its end and each run would last until the deadline.
  output_end.reset();
  Child child(*pid);

  std::string answer;
  const Ending ending = collect(child, output.get(), max_answer_bytes, Clock::now() + deadline_, answer);
  // Killed before the wait, which has no time limit of its own and would block on a child that
  // hangs.
  if (ending != Ending::Finished) child.kill_now();
  const int status = child.wait();
  // The two endings that led to a kill are handled before the status is looked at; otherwise our
  // own SIGKILL would be reported as a crash of the reader.
  if (ending == Ending::Deadline) {
    return MediaFailure{MediaProblem::TooSlow,
                        fmt::format("the reader took longer than {} s", static_cast<double>(deadline_.count()) / 1000)};
  }
  if (ending == Ending::TooLong)
    return reader_failed(fmt::format("the reader answered more than {} bytes", max_answer_bytes));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // The kernel sends SIGXCPU when a process passes its soft CPU limit, so this counts as too
    // slow and not as a crash.
    if (signal == SIGXCPU) {
      return MediaFailure{MediaProblem::TooSlow,
                          fmt::format("the reader used its {} s of CPU time", READER_CPU_SECONDS)};
    }
    // Gives the name without its prefix, or null for an unknown number: signal 11 becomes "signal
    // 11 (SIGSEGV)".
    const char* name = sigabbrev_np(signal);
    return reader_failed(
        fmt::format("the reader was killed by signal {} (SIG{})", signal, name != nullptr ? name : "?"));
  }
  if (WEXITSTATUS(status) != 0)
    return reader_failed(fmt::format("the reader exited with status {}", WEXITSTATUS(status)));

  // Only the first newline separates, so the payload may contain more. For {"outcome":"ok"}
  // followed by a newline and "abc", line_end is 16 and the payload starts at 17.
  const std::size_t line_end = answer.find('\n');
  const std::optional<Json> header =
      line_end == std::string::npos ? std::nullopt : text::try_read_json(std::string_view(answer).substr(0, line_end));
  // The order matters: each test makes the next one valid, and the last lets the code below read
  // "outcome" as a string.
  if (!header || !header->is_object() || !header->contains("outcome") || !(*header)["outcome"].is_string()) {
    return reader_failed("the reader's answer has no header");
  }
  if ((*header)["outcome"] != OK_OUTCOME) return failure_from_header(*header);
  return ReaderAnswer{*header, answer.substr(line_end + 1)};
}

}  // namespace kelvo::core::media
