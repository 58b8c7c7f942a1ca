#include "kelvo/onboarding/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

namespace kelvo::onboarding {
namespace {

// What the interrupt handler needs: plain data, set before it is installed.
struct termios saved_terminal;
volatile sig_atomic_t echo_is_off = 0;
char cancelled_line[256] = {};
std::size_t cancelled_bytes = 0;

extern "C" void cancel_on_interrupt(int) {
  if (echo_is_off != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, cancelled_line, cancelled_bytes);
  ::_exit(1);
}

// While alive: Ctrl-C cancels cleanly, and (for a secret) the terminal does
// not echo what is typed but the final line break.
class TypingGuard {
 public:
  explicit TypingGuard(bool secret) {
    struct sigaction cancel {};
    cancel.sa_handler = cancel_on_interrupt;
    sigemptyset(&cancel.sa_mask);
    ::sigaction(SIGINT, &cancel, &previous_);
    if (secret && ::tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
      struct termios quiet = saved_terminal;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      echo_is_off = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0 ? 1 : 0;
    }
  }
  ~TypingGuard() {
    if (echo_is_off != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    echo_is_off = 0;
    ::sigaction(SIGINT, &previous_, nullptr);
  }
  TypingGuard(const TypingGuard&) = delete;
  TypingGuard& operator=(const TypingGuard&) = delete;

 private:
  struct sigaction previous_ {};
};

std::optional<std::string> read_terminal_line(const std::string& prompt, bool secret) {
  const TypingGuard guard(secret);
  std::cerr << prompt << std::flush;  // a redirected standard output still gets only the summary
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

}  // namespace

Console process_console(std::string_view cancelled) {
  // Two line breaks and the terminating NUL around it.
  const std::string line = "\n" + std::string(cancelled.substr(0, sizeof cancelled_line - 3)) + "\n";
  std::memcpy(cancelled_line, line.c_str(), line.size() + 1);
  cancelled_bytes = line.size();
  return Console{read_terminal_line, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1};
}

}  // namespace kelvo::onboarding
