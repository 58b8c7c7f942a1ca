/*
 * Simulated time for threads that sleep on a condition variable. A sleeper registers itself in
 * waiters_, and set() changes the time, then wakes all who are registered.
 */
#include "support/manual_clock.h"

#include <algorithm>

#include "kelvo/core/schedules/trigger.h"
#include "support/waits.h"

namespace kelvo::testing {

using core::time::TimePoint;

ManualClock::ManualClock(const std::string& local_time, const std::string& zone)
    : now_(core::schedules::parse_time(Json(local_time), date::locate_zone(zone), "clock")) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                             TimePoint deadline) const {
  Waiter waiter{&wake, lock.mutex(), deadline, 0};
  {
    std::lock_guard guard(mutex_);
    // The time is checked and the waiter registered under one lock, so a set() comes either before
    // the check or after the registration.
    if (now_ >= deadline) return;
    waiter.moved = moved_;
    waiters_.push_back(&waiter);
    waiting_changed_.notify_all();
  }
  // Returns on any wake-up, even before the deadline, so the caller has to look at the time again.
  wake.wait(lock);
  std::lock_guard guard(mutex_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
}

void ManualClock::advance(std::chrono::microseconds by) { set(now() + by); }

void ManualClock::set(TimePoint to) {
  std::vector<Waiter> waiting;
  {
    std::lock_guard guard(mutex_);
    now_ = to;
    ++moved_;
    // Copied because each Waiter lives on its sleeping thread's stack and is gone once that thread
    // returns.
    for (const Waiter* waiter : waiters_) waiting.push_back(*waiter);
  }
  for (const Waiter& waiter : waiting) {
    std::lock_guard guard(*waiter.mutex);
    waiter.wake->notify_all();
  }
}

bool ManualClock::await_sleep() const {
  std::unique_lock lock(mutex_);
  return waiting_changed_.wait_for(lock, HANG_GUARD, [this] {
    // If moved_ goes from 3 to 4, a waiter registered at 3 no longer counts until it waits anew
    // and records 4.
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [this](const Waiter* waiter) { return waiter->moved == moved_ && waiter->deadline > now_; });
  });
}

}  // namespace kelvo::testing
