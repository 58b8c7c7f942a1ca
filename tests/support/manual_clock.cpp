#include "support/manual_clock.h"

#include <algorithm>

#include "kelvo/core/schedules/trigger.h"

namespace kelvo::testing {

using core::schedules::TimePoint;

ManualClock::ManualClock(const std::string& local_time, const std::string& zone)
    : now_(core::schedules::parse_time(Json(local_time), date::locate_zone(zone), "clock")) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                             TimePoint deadline) const {
  const std::pair waiter{&wake, lock.mutex()};
  {
    std::lock_guard guard(mutex_);
    if (now_ >= deadline) return;
    waiters_.push_back(waiter);
  }
  wake.wait(lock);
  std::lock_guard guard(mutex_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
}

void ManualClock::advance(std::chrono::microseconds by) { set(now() + by); }

void ManualClock::set(TimePoint to) {
  std::vector<std::pair<std::condition_variable*, std::mutex*>> waiting;
  {
    std::lock_guard guard(mutex_);
    now_ = to;
    waiting = waiters_;
  }
  for (const auto& [wake, mutex] : waiting) {
    std::lock_guard guard(*mutex);
    wake->notify_all();
  }
}

}  // namespace kelvo::testing
