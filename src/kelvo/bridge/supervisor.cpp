#include "kelvo/bridge/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "kelvo/bridge/cloud/cloud_commands.h"
#include "kelvo/bridge/commands.h"
#include "kelvo/bridge/program.h"
#include "kelvo/bridge/session_lock.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/process/spawn.h"

namespace kelvo::bridge {

namespace fs = std::filesystem;
namespace logging = core::logging;
using Clock = std::chrono::steady_clock;

void log_child_line(const std::string& line) {
  // "YYYY-MM-DD HH:MM:SS.mmm | LEVEL    | message"
  constexpr size_t TIMESTAMP_CHARS = 23;
  constexpr size_t LEVEL_START = TIMESTAMP_CHARS + 3;
  constexpr size_t MESSAGE_START = LEVEL_START + 8 + 3;
  if (line.size() >= MESSAGE_START && line.compare(TIMESTAMP_CHARS, 3, " | ") == 0 &&
      line.compare(LEVEL_START + 8, 3, " | ") == 0) {
    std::string name = line.substr(LEVEL_START, 8);
    name.erase(name.find_last_not_of(' ') + 1);
    if (const auto level = logging::parse_level(name)) {
      logging::log(*level, "Bridge: " + line.substr(MESSAGE_START));
      return;
    }
  }
  logging::info("Bridge: " + line);
}

namespace {

// What a bridge that stopped in `state` needs from the owner; nothing when starting it again may help.
std::optional<std::string> stop_for_good(const std::string& state) {
  if (state == "logged_out") return "The WhatsApp bridge was logged out; run `kelvo bridge link` again, then restart kelvo serve";
  if (state == "replaced") return "Another program took the WhatsApp session over; the bridge is not restarted";
  if (state == cloud::MISCONFIGURED_STATE) {
    return "The WhatsApp Cloud API settings cannot be used (the bridge said why above); run `kelvo bridge setup-cloud`, "
           "then restart kelvo serve";
  }
  return std::nullopt;
}

}  // namespace

Supervisor::Supervisor(fs::path program, fs::path kelvo_home, ServiceAddress service)
    : program_(std::move(program)), home_(std::move(kelvo_home)), service_(std::move(service)), thread_([this] { run(); }) {}

Supervisor::~Supervisor() { stop(); }

void Supervisor::stop() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    if (child_ > 0) {
      kill(child_, SIGTERM);
      changed_.notify_all();
      if (!changed_.wait_for(lock, STOP_GRACE, [this] { return child_ <= 0; })) {
        logging::warning("The WhatsApp bridge did not stop within " + std::to_string(STOP_GRACE.count()) + " s; killing it");
        kill(child_, SIGKILL);
      }
    }
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Supervisor::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

pid_t Supervisor::start_child(std::thread& relay_thread) {
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return -1;
  core::files::UniqueFd read_end(pipe_fds[0]);
  core::files::UniqueFd write_end(pipe_fds[1]);

  // The child's own entries, in place of any inherited ones.
  const std::vector<std::pair<std::string, std::string>> own = {
      {PARENT_PID_VARIABLE, std::to_string(getpid())},
      {"KELVO_HOME", home_.string()},
      {SERVICE_SOCKET_VARIABLE, service_.socket.string()},
      {"SERVER_HOST", service_.host},
      {"SERVER_PORT", std::to_string(service_.port)},
  };
  std::vector<std::string> environment;
  for (const std::string& inherited : core::process::current_environment()) {
    const bool replaced = std::any_of(own.begin(), own.end(), [&inherited](const auto& variable) {
      return inherited.starts_with(variable.first + "=");
    });
    if (!replaced) environment.push_back(inherited);
  }
  for (const auto& [name, value] : own) environment.push_back(name + "=" + value);

  // Its output and errors go to the pipe the relay reads.
  const auto pid = core::process::spawn({program_.string(), "bridge", "run"}, environment,
                                        {.output = write_end.get(), .error = write_end.get()});
  if (!pid.ok()) {
    logging::error("The bridge cannot be started: " + pid.status().message());
    return -1;
  }
  write_end.reset();
  relay_thread = std::thread([fd = read_end.release()] { relay(fd); });
  return *pid;
}

// Reads the child's output until it closes (the child and its children are gone).
void Supervisor::relay(int fd) noexcept {
  const core::files::UniqueFd input(fd);
  try {
    relay_lines(input.get());
  } catch (const std::exception& e) {
    logging::error(std::string("The bridge's output cannot be read: ") + e.what());
  }
}

void Supervisor::relay_lines(int fd) {
  std::string pending;
  bool skipping = false;  // the rest of a line that was cut
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!skipping) log_child_line(pending.substr(start, std::min(end - start, MAX_LINE_BYTES)));
      skipping = false;
    }
    pending.erase(0, start);
    if (skipping) {
      pending.clear();
    } else if (pending.size() > MAX_LINE_BYTES) {
      log_child_line(pending.substr(0, MAX_LINE_BYTES));
      pending.clear();
      skipping = true;
    }
  }
  if (!pending.empty()) log_child_line(pending);
}

void Supervisor::run() {
  auto delay = std::chrono::milliseconds(RESTART_FIRST);
  bool told_of_other = false;
  while (true) {
    {
      // Another bridge (a `kelvo bridge run` of its own) is left alone.
      const SessionLock probe(home_);
      if (!probe.held() && probe.holder()) {
        if (!told_of_other) {
          logging::warning("A bridge already runs for this home (PID " + std::to_string(*probe.holder()) +
                           "); kelvo serve leaves it alone");
          told_of_other = true;
        }
        if (!pause(RESTART_MAX)) return;
        continue;
      }
    }
    told_of_other = false;
    const auto started = Clock::now();
    std::thread relay_thread;
    pid_t child = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      child = child_ = start_child(relay_thread);
    }
    if (child <= 0) {
      if (!pause(delay)) return;
      delay = std::min<std::chrono::milliseconds>(delay * 2, RESTART_MAX);
      continue;
    }
    logging::info("Started the WhatsApp bridge (PID " + std::to_string(child) + ")");
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      child_ = -1;  // reaped: from here on its PID may be another process's
      stopping = stopping_;
    }
    changed_.notify_all();
    // The pipe closes once the child's own children are gone too.
    relay_thread.join();
    if (stopping) return;
    // The Node program runs in the child's place (exec), so it wrote its state under the child's PID.
    if (const auto final_words = stop_for_good(last_bridge_state(home_, child))) {
      logging::error(*final_words);
      return;
    }
    if (Clock::now() - started >= STEADY_RUN) delay = RESTART_FIRST;
    const std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                              : "was killed by signal " + std::to_string(WTERMSIG(status));
    logging::warning("The WhatsApp bridge " + how + "; starting it again in " +
                     std::to_string(delay.count() / 1000) + " s");
    if (!pause(delay)) return;
    delay = std::min<std::chrono::milliseconds>(delay * 2, RESTART_MAX);
  }
}

std::unique_ptr<Supervisor> supervise_bridge(const fs::path& kelvo_home, bool wanted, const ServiceAddress& service) {
  if (!wanted) {
    logging::info("The WhatsApp bridge is left to `kelvo bridge run` (--no-bridge)");
    return nullptr;
  }
  if (bridge_mode(kelvo_home) == BridgeMode::None) {
    logging::info("No WhatsApp number is linked to this home (run `kelvo bridge link`, or `kelvo bridge setup-cloud` for "
                  "the Cloud API); the bridge is not started");
    return nullptr;
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    logging::error("The bridge cannot be started: this program's path is unknown");
    return nullptr;
  }
  return std::make_unique<Supervisor>(self, kelvo_home, service);
}

}  // namespace kelvo::bridge
