#pragma once
// The system's one sense of time. Everything that reads the time or waits
// for a moment (the scheduler, the prompt filler's date and time, the log
// line's timestamp, kelvo chat's waits) takes a Clock; the program runs on
// system_clock() and tests drive a manual one, so no test waits for real
// seconds to see time pass.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvo::core::time {

// Microseconds since the epoch, UTC.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits on `wake` (whose mutex `lock` holds) until this clock reaches
  // `deadline` or `wake` is notified. May return early: callers look at the
  // clock again.
  virtual void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                          TimePoint deadline) const = 0;
};

// The wall clock: waits end at the deadline itself, with no polling.
const Clock& system_clock();

}  // namespace kelvo::core::time
