#pragma once
// The scheduler's sense of time. The service runs on the system clock; tests
// install a manual clock, so that no test sleeps for real seconds.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kelvo/core/schedules/trigger.h"

namespace kelvo::core::schedules {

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

}  // namespace kelvo::core::schedules
