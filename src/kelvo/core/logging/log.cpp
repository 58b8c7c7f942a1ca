/*
 * Passes records to the sink installed last, or to a shared standard-error sink when there is
 * none. Installing and ending swap one global pointer under an exclusive lock, while log() and
 * masked() use it under a shared lock, so threads can log at once without a sink being removed
 * under them. A Throttle stands in front of log() for repeated warnings and keeps its counts under
 * its own mutex.
 */
#include "kelvo/core/logging/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <shared_mutex>

#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::logging {
namespace {

// Indexed by the numeric value of Level, so the order must stay that of the enum.
constexpr std::array<std::string_view, 5> LEVEL_NAMES = {"DEBUG", "INFO", "SUCCESS", "WARNING", "ERROR"};

// The installed sink; a record holds the lock shared while it is written, so
// an installation ends only once no record is being written to its sink.
std::shared_mutex installed_mutex;
Sink* installed = nullptr;

Sink& fallback() {
  static StderrSink sink;
  return sink;
}

}  // namespace

std::string_view level_name(Level level) { return LEVEL_NAMES[static_cast<size_t>(level)]; }

std::optional<Level> parse_level(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (size_t i = 0; i < LEVEL_NAMES.size(); ++i) {
    if (LEVEL_NAMES[i] == upper) return static_cast<Level>(i);
  }
  return std::nullopt;
}

Installation::Installation(Sink& sink) {
  std::unique_lock lock(installed_mutex);
  // The earlier pointer is kept here and put back at the end, so nested installations must end in
  // reverse order.
  previous_ = installed;
  installed = &sink;
}

Installation::~Installation() {
  std::unique_lock lock(installed_mutex);
  installed = previous_;
}

void log(Level level, std::string_view message) {
  try {
    // Held through the whole write, so a sink's write() must not call log() or masked(): the
    // thread would lock the same mutex twice.
    std::shared_lock lock(installed_mutex);
    (installed != nullptr ? *installed : fallback()).write(level, message);
  } catch (...) {
    // Logging must never take its caller down (allocation failure at worst).
  }
}

std::string masked(std::string_view text) {
  std::shared_lock lock(installed_mutex);
  return installed != nullptr ? installed->masked(text) : std::string(text);
}

std::string quoted(std::string_view text, std::size_t code_points) { return text::excerpt(masked(text), code_points); }

std::string quoted_or_none(const std::optional<std::string>& text, std::size_t code_points) {
  return text ? quoted(*text, code_points) : std::string("None");
}

Throttle::Throttle(std::string kind, const time::Clock& clock) : kind_(std::move(kind)), clock_(clock) {}

Throttle::~Throttle() {
  sync::Lock lock(mutex_);
  report_left_out();
}

// Twelve records in one second: five pass and seven are only counted. The next record after that
// second opens a new window and is preceded by "7 more ...".
void Throttle::log(Level level, std::string_view message) {
  sync::Lock lock(mutex_);
  const time::TimePoint now = clock_.now();
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= PER_SECOND) {
    ++left_out_;
    // The summary takes the highest level held back, and at least Warning, its starting value.
    left_out_level_ = std::max(left_out_level_, level);
    return;
  }
  ++in_window_;
  report_left_out();
  logging::log(level, message);
}

void Throttle::report_left_out() {
  if (left_out_ == 0) return;
  logging::log(left_out_level_, fmt::format("{} more {} were left out of the log (at most {} a second)", left_out_,
                                            kind_, PER_SECOND));
  left_out_ = 0;
  left_out_level_ = Level::Warning;
}

}  // namespace kelvo::core::logging
