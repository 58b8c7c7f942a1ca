#pragma once
// The service's record of its channel's health (health_figures.h): in
// memory for GET /internal/status, and kept in kelvo.db without a sync of its
// own per message:
//  - A change is written with the next write transaction of the database,
//    whoever makes it: the store rides along every one (database.h). So an
//    owner's message noted inside the inbox's commit is recorded with the
//    message itself, and a failed send, a message given up or a missed
//    reminder, with the write the outbox or the registry makes next.
//  - A change that no transaction carried within WRITE_WITHIN is written
//    then by a thread of the store's own: at most one write of its own a
//    minute, and none while nothing changes. So a kill or a power loss loses
//    at most the last WRITE_WITHIN of the last delivery's time and of the
//    counts; stop() writes everything.
//  - At most 3 x 2,881 minute counts are kept, in memory and on disk
//    (health_state.h).
// Thread safe. Its calls may be made inside a write transaction of the
// database (the inbox and the outbox do); the store never holds its own
// lock across one. A write that fails is an ERROR (at most one a minute)
// and is tried again WRITE_WITHIN later; nothing is thrown.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>

#include "kelvo/core/storage/database.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"
#include "kelvo/health/health_state.h"

namespace kelvo::health {

class HealthStore {
 public:
  static constexpr std::chrono::minutes WRITE_WITHIN{1};

  // Reads what kelvo.db holds, rides along the database's writes and starts
  // its thread. The database and the clock must outlive the store.
  explicit HealthStore(core::storage::Database& database, const core::time::Clock& clock = core::time::system_clock());
  // Stops it and leaves the database's writes.
  ~HealthStore();
  HealthStore(const HealthStore&) = delete;
  HealthStore& operator=(const HealthStore&) = delete;

  // An owner's message was taken into the inbox.
  void message_arrived() EXCLUDES(mutex_);
  // The bridge answered 200 to a send.
  void delivered() EXCLUDES(mutex_);
  // `count` events of one kind happened now.
  void happened(Event event, std::size_t count = 1) EXCLUDES(mutex_);

  HealthFigures figures() const EXCLUDES(mutex_);

  // Writes what changed and ends the thread; what changes later is written
  // with the database's next write.
  void stop() EXCLUDES(mutex_);

 private:
  // The numbered change of now.
  std::uint64_t changed(core::time::TimePoint now) REQUIRES(mutex_);
  void before_commit(SQLite::Database& db) EXCLUDES(mutex_);
  void committed() EXCLUDES(mutex_);
  void run() EXCLUDES(mutex_);
  // A write transaction of its own, which the store rides along.
  void write_now() EXCLUDES(mutex_);
  void report(const std::string& problem) EXCLUDES(mutex_);

  core::storage::Database& database_;
  const core::time::Clock& clock_;
  mutable core::sync::Mutex mutex_;
  std::condition_variable wake_;
  HealthState state_ GUARDED_BY(mutex_);
  // Changes are numbered; every one up to written_ is on disk, those up to
  // writing_ are in the transaction under way.
  std::uint64_t changes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;
  std::uint64_t writing_ GUARDED_BY(mutex_) = 0;
  std::uint64_t times_changed_ GUARDED_BY(mutex_) = 0;  // the last change of a time
  // The minutes whose counts changed since written: their last change.
  std::map<EventCounts::Key, std::uint64_t> unwritten_events_ GUARDED_BY(mutex_);
  // When the first change not on disk was made.
  std::optional<core::time::TimePoint> unwritten_since_ GUARDED_BY(mutex_);
  core::time::TimePoint writing_began_ GUARDED_BY(mutex_){};
  std::optional<core::time::TimePoint> next_try_ GUARDED_BY(mutex_);  // after a failed write
  std::optional<core::time::TimePoint> last_report_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: it starts once everything above is set
};

}  // namespace kelvo::health
