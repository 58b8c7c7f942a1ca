/*
 * Starts a child with its output and error on two pipes, gathers both until they close, then waits
 * for the child to exit. One deadline, set after the start, covers both phases; passing it in
 * either leads to the kill and an Unavailable status in place of the partial output.
 */
#include "kelvo/service_manager/program_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/process/spawn.h"

namespace kelvo::service_manager {
namespace {

namespace files = core::files;

struct Pipe {
  files::UniqueFd read;
  files::UniqueFd write;
};

bool make_pipe(Pipe& pipe) {
  int ends[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
  // otherwise hold a write end open and delay the end of output.
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.read.reset(ends[0]);
  pipe.write.reset(ends[1]);
  return true;
}

// Reads what is there; false at end of output.
bool drain(int fd, std::string& kept) {
  char buffer[4096];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  // An interrupted or empty read leaves the pipe open for another round; other errors count as its
  // end.
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if (count == 0) return false;
  // Past the cap, bytes are read but dropped, so the child does not block on a full pipe. With
  // 65,000 bytes kept and 4,096 read, 65,536 - 65,000 = 536 are added.
  kept.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(count),
                                                                      MAX_OUTPUT_BYTES - std::min(kept.size(), MAX_OUTPUT_BYTES))));
  return true;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

Result<ProgramOutput> run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit) {
  Pipe out;
  Pipe err;
  if (!make_pipe(out) || !make_pipe(err)) return Status::unavailable(program.string() + " cannot be started: " + std::strerror(errno));
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // A group of its own, so that what it started goes with it at the limit.
  const auto started = core::process::spawn(words, core::process::current_environment(),
                                            {.output = out.write.get(), .error = err.write.get()});
  if (!started.ok()) return Status::unavailable(program.string() + " cannot be started: " + started.status().message());
  const pid_t pid = *started;
  // The parent must close its own write ends, or the reads would never see the end of output.
  out.write.reset();
  err.write.reset();

  ProgramOutput output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true;
  bool err_open = true;
  bool late = false;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // poll skips a negative descriptor, so a closed pipe does not wake the loop again.
    pollfd watched[2] = {{out_open ? out.read.get() : -1, POLLIN, 0}, {err_open ? err.read.get() : -1, POLLIN, 0}};
    if (::poll(watched, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (out_open && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) out_open = drain(out.read.get(), output.out);
    if (err_open && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) err_open = drain(err.read.get(), output.err);
  }
  // Its outputs closed: it ends now, or is ended at the deadline.
  int status = 0;
  // Closed outputs do not mean the child has exited. waitpid has no time limit of its own, so it
  // is polled every 5 ms against the same deadline.
  while (!late) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (late) {
    ::kill(-pid, SIGKILL);
    // Collects the killed child so that it does not stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Status::unavailable(fmt::format("{} did not end within {} s", program.string(), limit.count() / 1000));
  }
  output.exit_code = exit_code_of(status);
  return output;
}

}  // namespace kelvo::service_manager
