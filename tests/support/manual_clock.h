#pragma once
// A clock that moves only when a test moves it, for the scheduler. Waiting
// on it really blocks: until the test advances it past the deadline, or
// until the waiter's condition variable is notified.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/core/time/clock.h"

namespace kelvo::testing {

class ManualClock final : public core::time::Clock {
 public:
  explicit ManualClock(core::time::TimePoint start) : now_(start) {}
  // "2026-04-18 10:30:00" read in `zone`.
  ManualClock(const std::string& local_time, const std::string& zone);

  core::time::TimePoint now() const override;
  void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  core::time::TimePoint deadline) const override;

  void advance(std::chrono::microseconds by);
  void set(core::time::TimePoint to);

 private:
  mutable std::mutex mutex_;
  core::time::TimePoint now_;
  // Who waits: a notification is sent under the waiter's own mutex, so it
  // cannot slip in between the waiter's last look and its wait.
  mutable std::vector<std::pair<std::condition_variable*, std::mutex*>> waiters_;
};

}  // namespace kelvo::testing
