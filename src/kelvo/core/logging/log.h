#pragma once
// The one logging facility. Every record is one line on standard error:
//   "2026-12-30 15:12:25.123 | SUCCESS  | message"
// Line breaks inside a message are written as "\n" so a record never spans lines.
// Safe to call from any thread; never throws.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvo::core::logging {

// SUCCESS sits between INFO and WARNING: completed deliveries and decisions.
enum class Level { Debug, Info, Success, Warning, Error };

// "DEBUG", "INFO", "SUCCESS", "WARNING", "ERROR".
std::string_view level_name(Level level);
// Accepts the five names in any letter case; nothing for anything else.
std::optional<Level> parse_level(std::string_view name);

// Records below this level are not written to standard error (default INFO).
void set_level(Level level);
Level level();

void log(Level level, std::string_view message);
inline void debug(std::string_view message) { log(Level::Debug, message); }
inline void info(std::string_view message) { log(Level::Info, message); }
inline void success(std::string_view message) { log(Level::Success, message); }
inline void warning(std::string_view message) { log(Level::Warning, message); }
inline void error(std::string_view message) { log(Level::Error, message); }

// The finished line for a record, without the trailing newline and colour.
std::string format_line(Level level, std::string_view message);

// While alive, lines go to standard error in batches from a thread of its
// own instead of one write each, so that many threads logging at once do not
// queue for the writes; every line is written, in order, by the time it is
// destroyed. The service holds one while it runs; the commands write at once,
// so their log lines and messages keep their order on the terminal.
class BackgroundWriter {
 public:
  BackgroundWriter();
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void add(std::string line);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pending_;
  size_t pending_bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

struct Record {
  Level level;
  std::string message;
};

// While alive, receives every record of every level (whatever set_level says),
// for tests that assert on what was logged. Captures nest: the newest one wins.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of one level, in order.
  std::vector<std::string> messages(Level level) const;
  // True when some record of that level contains the text.
  bool contains(Level level, std::string_view text) const;

  void add(Level level, std::string_view message);

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  Capture* previous_;
};

}  // namespace kelvo::core::logging
