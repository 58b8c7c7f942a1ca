#pragma once
// `kelvo serve`'s bridge: while alive, keeps `kelvo bridge run` running as a
// child (in a process group of its own, so a Ctrl-C reaches the service
// only) and writes the child's log lines on the service's stderr, tagged
// "Bridge: ". A child that dies is started again after 1 s doubling to 60 s
// (back to 1 s after a minute of good running); one that stopped because
// WhatsApp logged it out, another process took the session or the Cloud
// API's settings cannot be used is left stopped, with an ERROR. While another bridge holds the home's lock the
// supervisor leaves it alone and looks again later. stop() ends the child
// (SIGTERM, then SIGKILL after STOP_GRACE). The child is told where this
// service listens (KELVO_SERVICE_SOCKET, SERVER_HOST, SERVER_PORT), in place
// of what the settings or the environment say. Never throws.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::bridge {

inline constexpr std::chrono::seconds RESTART_FIRST{1};
inline constexpr std::chrono::seconds RESTART_MAX{60};
inline constexpr std::chrono::seconds STEADY_RUN{60};
inline constexpr std::chrono::seconds STOP_GRACE{10};
// A line of the child longer than this is cut.
inline constexpr size_t MAX_LINE_BYTES = 8192;

// "2026-12-30 15:12:25.123 | INFO     | Connected" => logged at INFO as
// "Bridge: Connected"; any other line at INFO as "Bridge: " + the line.
void log_child_line(const std::string& line);

// Where the supervising `kelvo serve` listens, as the bridge must reach it.
struct ServiceAddress {
  std::filesystem::path socket;  // its run/kelvo.sock
  std::string host;              // SERVER_HOST, or --host
  int port = 0;                  // SERVER_PORT, or --port
};

class Supervisor {
 public:
  // `program`: the kelvo binary; it is started as `program bridge run`.
  Supervisor(std::filesystem::path program, std::filesystem::path kelvo_home, ServiceAddress service);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void stop();

 private:
  void run();
  // The child's PID (-1 when it cannot start); `relay_thread` gets the thread reading its output.
  pid_t start_child(std::thread& relay_thread);
  static void relay(int fd) noexcept;
  static void relay_lines(int fd);
  // Sleeps up to `delay`; false once stop() was called.
  bool pause(std::chrono::milliseconds delay);

  std::filesystem::path program_;
  std::filesystem::path home_;
  ServiceAddress service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  pid_t child_ = -1;
  std::thread thread_;
};

// Starts a supervisor when `wanted` and the home holds a mode (a linked
// session or the Cloud API's settings); logs
// why the bridge is not started otherwise. The service holds the result.
std::unique_ptr<Supervisor> supervise_bridge(const std::filesystem::path& kelvo_home, bool wanted,
                                             const ServiceAddress& service);

}  // namespace kelvo::bridge
