#pragma once
// The scheduler: fires the registry's tasks on a thread of its own. It
// sleeps until the earliest due moment (any change to the registry wakes it
// early; it never polls), fires what is due and sleeps again.
//
// A run that was missed (the service was down, or an earlier task took long)
// fires once when it is at most MISFIRE_GRACE late, with a note in the log;
// several missed runs of one task fire once (coalesced). A run missed by
// more is skipped with a WARNING. A date task is removed once its run came,
// and so is a task that has no next run (past its end_date).
//
// Firing is two steps, composing the text and sending it, and the task is
// marked in the registry between them, so a run is sent at most once, across
// a crash too: a run found marked at the next start is not sent again (a
// WARNING says so). A stop that cuts the composing short leaves the run as
// it is (nothing went out): it fires at the next start. A run whose
// composing or sending failed (Unavailable: the model or the search service
// down; what the bridge does not take the service's outbox keeps) is tried
// again after each of RETRY_DELAYS, the last try at RETRY_WINDOW past its
// time (a wake-up comes a little after the moment it was set for; a retry
// found more than RETRY_SLACK past the window, as after the service was
// down, is given up untried); its next run is computed only
// once it was delivered or given up. A run given up is logged at ERROR and
// handed to gave_up. A failure never stops the scheduler: a database failure
// ends the round, and the next is tried a minute later.
// Nothing escapes the thread.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "kelvo/core/schedules/registry.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::core::schedules {

inline constexpr std::chrono::hours MISFIRE_GRACE{1};
inline constexpr std::array<std::chrono::seconds, 4> RETRY_DELAYS = {
    std::chrono::seconds(30), std::chrono::minutes(2), std::chrono::minutes(10), std::chrono::minutes(30)};
inline constexpr std::chrono::hours RETRY_WINDOW{1};
inline constexpr std::chrono::minutes RETRY_SLACK{1};

// How a due task reaches the owner (the service composes and sends).
struct Delivery {
  // The text for the owner; Unavailable to try again later; Cancelled when
  // the program is stopping (nothing went out).
  std::function<Result<std::string>(const Job&)> compose;
  // Ok once the bridge took the text (and it is stored); Unavailable to try
  // again later; Cancelled when the program is stopping (it may have gone).
  std::function<Status(const Job&, const std::string& text)> send;
  // A run given up after its last attempt: `due` is when it was due.
  std::function<void(const Job&, TimePoint due, const Status& why)> gave_up;
};

class Scheduler {
 public:
  // The registry must outlive the scheduler.
  Scheduler(ScheduleRegistry& registry, Delivery delivery);
  // Stops it.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread; the first round fires what was missed meanwhile.
  void start();
  // Wakes the thread and waits for it; a firing under way is finished first.
  void stop() EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);
  void fire_due();
  void handle(Job job);
  // Composes and sends one run; what it did. Unsent and MaybeSent: a stop
  // cut it short, before the text went out or while it was on its way.
  enum class Fired { Delivered, Failed, Unsent, MaybeSent };
  Fired fire(const Job& job, Status& why);
  void failed(const Job& job, const Trigger& trigger, int attempts, const Status& why);
  void finished(const Job& job, const Trigger& trigger);

  ScheduleRegistry& registry_;
  Delivery delivery_;
  core::sync::Mutex mutex_;
  std::condition_variable wake_;
  bool changed_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> stopping_{false};
  // Runs handled whose next run could not be stored yet (the database
  // refused): they are not fired again while the store is retried.
  std::set<std::pair<std::int64_t, TimePoint>> handled_unstored_;
  bool cut_short_ = false;  // a firing of this round was cut short by a stop
  std::thread thread_;
};

}  // namespace kelvo::core::schedules
