#include "kelvo/core/logging/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>

#include "kelvo/core/files/io.h"

namespace kelvo::core::logging {
namespace {

constexpr std::array<std::string_view, 5> kNames = {"DEBUG", "INFO", "SUCCESS", "WARNING", "ERROR"};
constexpr std::array<std::string_view, 5> kColours = {"\033[36m", "\033[1m", "\033[32m", "\033[33m", "\033[31m"};

std::atomic<Level> min_level{Level::Info};
std::mutex write_mutex;  // guards stderr writes and the capture chain
Capture* active_capture = nullptr;

std::string escape_line_breaks(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string local_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::array<char, 32> buffer{};
  std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03d}", buffer.data(), millis);
}

}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<size_t>(level)]; }

std::optional<Level> parse_level(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == upper) return static_cast<Level>(i);
  }
  return std::nullopt;
}

void set_level(Level level) { min_level.store(level); }
Level level() { return min_level.load(); }

std::string format_line(Level level, std::string_view message) {
  return fmt::format("{} | {:<8} | {}", local_timestamp(), level_name(level), escape_line_breaks(message));
}

void log(Level level, std::string_view message) {
  try {
    // Built before the lock, so threads that log at once only queue for the write.
    std::string line;
    if (level >= min_level.load()) {
      static const bool colour = isatty(STDERR_FILENO) == 1;
      if (colour) line = kColours[static_cast<size_t>(level)];
      line += format_line(level, message);
      if (colour) line += "\033[0m";
      line += '\n';
    }
    std::lock_guard lock(write_mutex);
    if (active_capture != nullptr) active_capture->add(level, message);
    if (!line.empty()) files::write_all(STDERR_FILENO, line);  // one write: a record is never split
  } catch (...) {
    // Logging must never take its caller down (allocation failure at worst).
  }
}

Capture::Capture() {
  std::lock_guard lock(write_mutex);
  previous_ = active_capture;
  active_capture = this;
}

Capture::~Capture() {
  std::lock_guard lock(write_mutex);
  active_capture = previous_;
}

void Capture::add(Level level, std::string_view message) {
  std::lock_guard lock(mutex_);
  records_.push_back({level, std::string(message)});
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> Capture::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) {
    if (record.level == level) out.push_back(record.message);
  }
  return out;
}

bool Capture::contains(Level level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& record) {
    return record.level == level && record.message.find(text) != std::string::npos;
  });
}

}  // namespace kelvo::core::logging
