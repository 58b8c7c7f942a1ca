#pragma once
// A clock that moves only when a test moves it. Waiting on it really
// blocks: until the test moves it past the deadline, or until the waiter's
// condition variable is notified. Moving it wakes every waiter, so a thread
// that sleeps on it looks at the time again; await_sleep() tells the test
// when such a thread has done what was due and sleeps again.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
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

  // Blocks until some thread has begun to wait on this clock, for a moment
  // still to come, since the clock last moved (or since this clock was
  // made): that thread has handled everything due and sleeps. False only
  // after HANG_GUARD.
  bool await_sleep() const;

 private:
  struct Waiter {
    std::condition_variable* wake;
    std::mutex* mutex;
    core::time::TimePoint deadline;
    std::uint64_t moved;  // how often the clock had moved when it began
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable waiting_changed_;
  core::time::TimePoint now_;
  std::uint64_t moved_ = 0;
  // Who waits: a notification is sent under the waiter's own mutex, so it
  // cannot slip in between the waiter's last look and its wait.
  mutable std::vector<Waiter*> waiters_;
};

}  // namespace kelvo::testing
