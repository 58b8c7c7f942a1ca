/*
 * Runs a shell command on a pseudo-terminal and plays the user. For each step it waits for the
 * prompt, types the answer and runs the step's callback if there is one; then it waits for the
 * command to end. One deadline covers the steps and the wait together, and everything shown
 * gathers in result.screen.
 */
#include "support/terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kelvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what the terminal shows until `done` holds, the command closes it or the time is up.
template <class Done>
void read_screen(int master, std::string& screen, Clock::time_point deadline, const Done& done) {
  char buffer[4096];
  while (!done() && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{master, POLLIN, 0};
    // At least 1 ms, because a negative value would make poll wait without limit. A time-out goes
    // back to check `done` and the deadline.
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    const ssize_t count = ::read(master, buffer, sizeof buffer);
    if (count <= 0) return;  // EIO: the command has closed the terminal
    screen.append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace

TerminalResult run_in_terminal(const std::string& command_line, const std::vector<TerminalStep>& steps,
                               std::chrono::milliseconds limit) {
  TerminalResult result;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command_line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = Clock::now() + limit;
  size_t seen = 0;
  for (const auto& step : steps) {
    read_screen(master, result.screen, deadline, [&] { return result.screen.find(step.prompt, seen) != std::string::npos; });
    const size_t at = result.screen.find(step.prompt, seen);
    // A prompt that never came ends the typing, but the exit and the screen are still collected.
    if (at == std::string::npos) break;
    // The next search starts behind this prompt, so two steps with the same prompt need it shown
    // twice.
    seen = at + step.prompt.size();
    [[maybe_unused]] const ssize_t written = ::write(master, step.typed.data(), step.typed.size());
    if (step.then) step.then();
  }
  int status = 0;
  auto exited = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
  bool done = false;
  // `done` remembers the exit, since waitpid reports a child just once and a second call would
  // fail.
  read_screen(master, result.screen, deadline, [&] { return done || (done = exited()); });
  // The terminal can close shortly before the process can be reaped, so the exit is polled for
  // every 10 ms.
  while (!done && Clock::now() < deadline) {
    done = exited();
    if (!done) ::usleep(10'000);
  }
  if (done) {
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // What it wrote just before it ended is still on its way: read up to EIO.
    read_screen(master, result.screen, deadline, [] { return false; });
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  struct termios settings {};
  // Read before the master closes; it shows whether the command left echo switched on.
  result.echo_on = ::tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  ::close(master);
  return result;
}

}  // namespace kelvo::testing
