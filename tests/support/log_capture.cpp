/*
 * Keeps log records in arrival order under one mutex, so a test can look at them while other
 * threads still log.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace kelvo::testing {

using core::logging::Level;

LogCapture::LogCapture(std::vector<std::string> secrets) : secrets_(secrets) {}

void LogCapture::write(Level level, std::string_view message) {
  std::lock_guard lock(mutex_);
  records_.push_back({level, std::string(message)});
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller's list stays fixed when later records arrive.
  return records_;
}

std::vector<std::string> LogCapture::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) {
    if (record.level == level) out.push_back(record.message);
  }
  return out;
}

bool LogCapture::contains(Level level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& record) {
    // Level and text must match in the same record; an empty text matches any record of the level.
    return record.level == level && record.message.find(text) != std::string::npos;
  });
}

}  // namespace kelvo::testing
