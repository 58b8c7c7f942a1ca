/*
 * Keeps the health figures in memory and saves them inside the database's write transactions. Each
 * recorded change gets a rising number; before_commit writes what lies above the last saved
 * number, and committed moves that number up afterwards. If no transaction comes along in time,
 * the thread starts an empty one to trigger the same two steps. The mutex guards the shared state
 * and must be free whenever the store starts a transaction, because both steps take it.
 */
#include "kelvo/health/health_store.h"

#include <fmt/format.h>

#include "kelvo/core/logging/log.h"

namespace kelvo::health {
namespace {

namespace sync = core::sync;
using core::time::TimePoint;

// With nothing to write, the thread still wakes once a day; no work is done then.
constexpr std::chrono::hours LONGEST_SLEEP{24};

}  // namespace

HealthStore::HealthStore(core::storage::Database& database, const core::time::Clock& clock)
    : database_(database), clock_(clock) {
  try {
    HealthState stored = database_.read([](SQLite::Database& db) { return read_health_state(db); });
    // Rows may have aged past the window while the service was down.
    stored.events.forget_outside(clock_.now());
    sync::Lock lock(mutex_);
    state_ = std::move(stored);
  } catch (const std::exception& e) {
    core::logging::error(std::string("The health figures in kelvo.db cannot be read, so they start afresh: ") +
                         e.what());
  }
  // Set after the stored state is in place, so a commit cannot carry a half-loaded one; the thread
  // starts last because it uses everything above.
  database_.set_piggyback({[this](SQLite::Database& db) { before_commit(db); }, [this] { committed(); }});
  thread_ = std::thread([this] { run(); });
}

HealthStore::~HealthStore() {
  // The last write needs the hooks, so they are removed after stop(); left in place, they would
  // call into a destroyed object.
  stop();
  database_.set_piggyback({});
}

std::uint64_t HealthStore::changed(TimePoint now) {
  // Keeps the time of the oldest unwritten change, so a steady stream of changes cannot push the
  // deadline back. The thread is woken for the first one alone, as it may be in its day-long
  // sleep.
  if (!unwritten_since_) {
    unwritten_since_ = now;
    wake_.notify_all();
  }
  return ++changes_;
}

void HealthStore::message_arrived() {
  sync::Lock lock(mutex_);
  const TimePoint now = clock_.now();
  state_.last_message = now;
  times_changed_ = changed(now);
}

void HealthStore::delivered() {
  sync::Lock lock(mutex_);
  const TimePoint now = clock_.now();
  state_.last_delivery = now;
  times_changed_ = changed(now);
}

void HealthStore::happened(Event event, std::size_t count) {
  // A zero would create an empty entry and cause a write for nothing.
  if (count == 0) return;
  sync::Lock lock(mutex_);
  const TimePoint now = clock_.now();
  const EventCounts::Key key = state_.events.add(event, now, static_cast<std::int64_t>(count));
  state_.events.forget_outside(now);
  // The latest number replaces an earlier one, so the minute stays listed if a commit under way
  // carries only the earlier change.
  unwritten_events_[key] = changed(now);
}

HealthFigures HealthStore::figures() const {
  sync::Lock lock(mutex_);
  return state_.figures(clock_.now());
}

// Inside someone's transaction: what changed since the last commit that
// carried it. Nothing thrown into their work: a failure leaves it unwritten.
void HealthStore::before_commit(SQLite::Database& db) {
  std::string problem;
  {
    sync::Lock lock(mutex_);
    // Reset first, so that if nothing is written or a write throws, committed() finds nothing new
    // to mark as saved.
    writing_ = written_;
    if (changes_ == written_) return;
    try {
      if (times_changed_ > written_) write_times(db, state_);
      if (!unwritten_events_.empty()) {
        for (const auto& [key, number] : unwritten_events_) {
          // A listed minute may have been forgotten since and then counts 0; no row is written for
          // it.
          if (const std::int64_t count = state_.events.count(key); count > 0) write_event_count(db, key, count);
        }
        forget_events_outside(db, clock_.now());
      }
      // Set only after every write went through.
      writing_ = changes_;
      writing_began_ = clock_.now();
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  // report() takes the mutex itself, so it has to wait until the block above has released it.
  if (!problem.empty()) report(problem);
}

void HealthStore::committed() {
  sync::Lock lock(mutex_);
  if (writing_ <= written_) return;
  written_ = writing_;
  const std::uint64_t written = written_;
  // With 9 written, a minute last changed at 9 is dropped and one changed at 10 stays for the next
  // commit.
  std::erase_if(unwritten_events_, [written](const auto& entry) { return entry.second <= written; });
  // What changed while the transaction ran is due a minute after it began.
  if (changes_ == written_) {
    unwritten_since_.reset();
  } else {
    unwritten_since_ = writing_began_;
  }
  next_try_.reset();
}

void HealthStore::run() {
  sync::Lock lock(mutex_);
  while (!stopping_) {
    const TimePoint now = clock_.now();
    TimePoint wake_at = now + LONGEST_SLEEP;
    if (unwritten_since_) {
      // A change at 12:00:10 is due at 12:01:10; if that write fails then, next_try_ holds the
      // next one back until 12:02:10.
      wake_at = std::max(*unwritten_since_ + WRITE_WITHIN, next_try_.value_or(TimePoint::min()));
      if (wake_at <= now) {
        // The write calls before_commit and committed on this thread, and both lock the mutex;
        // holding it here would deadlock.
        lock.unlock();
        write_now();
        lock.lock();
        // Still due: the write failed, and is tried again a while later.
        if (unwritten_since_ && *unwritten_since_ + WRITE_WITHIN <= now) next_try_ = now + WRITE_WITHIN;
        // The state may have changed while unlocked, so stopping_ and the deadline are read
        // afresh.
        continue;
      }
    }
    clock_.wait_until(wake_, lock.native(), wake_at);
  }
}

void HealthStore::write_now() {
  try {
    database_.write([](SQLite::Database&) {});  // the store rides along
  } catch (const std::exception& e) {
    report(e.what());
  }
}

void HealthStore::report(const std::string& problem) {
  {
    sync::Lock lock(mutex_);
    const TimePoint now = clock_.now();
    // Dropped without a trace in the log, though the write itself is still retried.
    if (last_report_ && now < *last_report_ + WRITE_WITHIN) return;
    last_report_ = now;
  }
  core::logging::error(fmt::format("The health figures cannot be written to kelvo.db: {}; trying again in a minute",
                                   problem));
}

void HealthStore::stop() {
  {
    sync::Lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined without the lock, which the thread needs in order to see stopping_ and leave. The
  // joinable test lets the destructor call stop() again.
  if (thread_.joinable()) thread_.join();
  bool unwritten = false;
  {
    sync::Lock lock(mutex_);
    unwritten = changes_ != written_;
  }
  // Saves what the thread left unwritten, since it exits without a last write.
  if (unwritten) write_now();
}

}  // namespace kelvo::health
