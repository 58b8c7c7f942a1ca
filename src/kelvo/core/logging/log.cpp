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
std::mutex write_mutex;  // guards stderr writes, the capture chain and the writer
Capture* active_capture = nullptr;
BackgroundWriter* background = nullptr;

// Lines waiting beyond this make loggers wait: a flood slows down, nothing is dropped.
constexpr size_t kMaxPendingBytes = 4 << 20;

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
  // localtime_r takes a process-wide lock; each thread asks it once a second.
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 32> cached_text{};
  if (seconds != cached_second) {
    std::tm local{};
    localtime_r(&seconds, &local);
    std::strftime(cached_text.data(), cached_text.size(), "%Y-%m-%d %H:%M:%S", &local);
    cached_second = seconds;
  }
  return fmt::format("{}.{:03d}", cached_text.data(), millis);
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
    std::unique_lock lock(write_mutex);
    if (active_capture != nullptr) active_capture->add(level, message);
    if (line.empty()) return;
    if (background != nullptr) {
      background->add(std::move(line));
      return;
    }
    files::write_all(STDERR_FILENO, line);  // one write: a record is never split
  } catch (...) {
    // Logging must never take its caller down (allocation failure at worst).
  }
}

BackgroundWriter::BackgroundWriter() : thread_([this] { run(); }) {
  std::lock_guard lock(write_mutex);
  background = this;
}

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(write_mutex);
    background = nullptr;  // later lines are written at once again
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundWriter::add(std::string line) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pending_bytes_ < kMaxPendingBytes || stopping_; });
  pending_bytes_ += line.size();
  pending_.push_back(std::move(line));  // no copy of what waits: the lock is held for moments only
  changed_.notify_all();
}

void BackgroundWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and all written
    std::vector<std::string> lines;
    lines.swap(pending_);
    pending_bytes_ = 0;
    changed_.notify_all();
    lock.unlock();
    std::string batch;
    for (const auto& line : lines) batch += line;
    files::write_all(STDERR_FILENO, batch);
    lock.lock();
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
