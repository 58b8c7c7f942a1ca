#pragma once
// The schedule registry (`schedules_manager`): the owner's scheduled tasks in
// kelvo.db, as the engine's actions add, list, change and remove them, and as
// the scheduler (scheduler.h) fires them.
//
// Every change is one transaction: a refused or failed change leaves the
// registry as it was. A stored task that can no longer be read is logged and
// kept, never deleted. Thread-safe: the engine and the scheduler call it from
// their own threads (the database serialises access); every change wakes the
// scheduler. Database failures throw storage::DatabaseError.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/core/time/clock.h"
#include "kelvo/core/schedules/job.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::schedules {

// The most tasks kept at once; add_job refuses the next one.
inline constexpr std::int64_t MAX_TASKS = 1'000;

class ScheduleRegistry {
 public:
  // `timezone` (an IANA name; UTC if unknown) is TIMEZONE: naive times are
  // read in it and every time is shown in it. The database and the clock
  // must outlive the registry.
  ScheduleRegistry(storage::Database& database, const std::string& timezone, const time::Clock& clock = time::system_clock());

  // Stores a new task (job.h says what is accepted) and returns it with its
  // id and next run. PastTime when the requested time has already passed (a
  // date trigger's run_date, or an end_date, before now); InvalidInput, with
  // an ERROR line naming the field and the reason, for anything it cannot
  // use; LimitReached, with an ERROR line, when MAX_TASKS are kept already.
  Result<Job> add_job(const JobFields& fields);

  // The job records of every task that can be read, soonest next run first.
  Json get_jobs() const;

  // Changes the fields of `updates` (a map; only UPDATABLE_FIELDS) of task
  // `id`. When the timing changes, the next run is computed anew from now.
  // NotFound when there is no such task; InvalidInput or PastTime, with an
  // ERROR line saying why, when the change was refused (nothing is changed).
  Status update_job(std::int64_t id, const Json& updates);

  // True when task `id` existed and was removed.
  bool remove_job_by_id(std::int64_t id);

  // For the scheduler.

  // The earliest next run of any task, if there is one.
  std::optional<TimePoint> earliest_next_run() const;
  // Tasks whose next run is at or before `now`, soonest first. One whose
  // stored fields cannot be read is logged and set aside (kept, never run).
  std::vector<Job> due_jobs(TimePoint now);
  // After `job` (as due_jobs gave it) was handled: stores its next run, or
  // removes it when it has none. Does nothing when the task was removed or
  // its timing changed meanwhile.
  void reschedule(const Job& job, std::optional<TimePoint> next_run);

  // Called after every change that can move the earliest next run.
  void on_change(std::function<void()> listener);

  const time::Clock& clock() const { return clock_; }
  const date::time_zone* zone() const { return zone_; }

 private:
  std::optional<Job> find(std::int64_t id) const;
  void changed() const;

  storage::Database& database_;
  const date::time_zone* zone_;
  const time::Clock& clock_;
  mutable std::mutex listener_mutex_;
  std::function<void()> listener_;
};

}  // namespace kelvo::core::schedules
