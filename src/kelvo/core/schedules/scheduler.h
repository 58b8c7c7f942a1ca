#pragma once
// The scheduler: fires the registry's tasks on a thread of its own. It
// sleeps until the earliest next run (any change to the registry wakes it
// early; it never polls), fires what is due, stores each task's next run and
// sleeps again.
//
// A run that was missed (the service was down, or an earlier task took long)
// fires once when it is at most MISFIRE_GRACE late, with a note in the log;
// several missed runs of one task fire once (coalesced). A run missed by
// more is skipped with a WARNING. A date task is removed once its run came,
// and so is a task that has no next run (past its end_date). A failed firing
// is logged and never stops the scheduler or costs the task its next run.
// Nothing escapes the thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "kelvo/core/schedules/registry.h"

namespace kelvo::core::schedules {

inline constexpr std::chrono::hours MISFIRE_GRACE{1};

class Scheduler {
 public:
  // Fires one task: ok when it was delivered, else why not (the service's
  // delivery composes the message and sends it through the bridge).
  using Deliver = std::function<Status(const Job&)>;

  // The registry must outlive the scheduler.
  Scheduler(ScheduleRegistry& registry, Deliver deliver);
  // Stops it.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread; the first round fires what was missed meanwhile.
  void start();
  // Wakes the thread and waits for it; a firing under way is finished first.
  void stop();

 private:
  void run();
  void fire_due();
  void handle(const Job& job);
  void fire(const Job& job);

  ScheduleRegistry& registry_;
  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = false;
  std::atomic<bool> stopping_{false};
  // Runs fired whose next run could not be stored yet (the database
  // refused): they are not fired again while the store is retried.
  std::set<std::pair<std::int64_t, TimePoint>> fired_unstored_;
  std::thread thread_;
};

}  // namespace kelvo::core::schedules
