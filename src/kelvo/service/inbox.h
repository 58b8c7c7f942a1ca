#pragma once
// The owner's messages between the webhook's "received" and the end of
// their run, kept in kelvo.db (the table inbox), so that what the service
// said it received survives a crash, a kill or a stop.
//
//  - put() says ok only once the message is committed (synced to disk).
//    A thread of the inbox's own commits what was put meanwhile together,
//    one transaction and one sync for all of it, so durability does not
//    cost a sync per message, and a webhook never waits on the disk.
//  - At most MAX_WAITING messages and MAX_WAITING_BYTES of their text wait
//    (or run) at once; beyond either, put() is Busy and nothing is stored.
//  - A message that carries the bridge's own id is taken once: the same id
//    again within SEEN_FOR is answered as taken (the bridge posts again
//    when it did not see the first answer) and not stored twice.
//  - Each commit that stores a message tells the health store, when one is
//    given, inside that commit (so the arrival is recorded with it).
//  - An edit (InboxMessage::edit) of a message that still waits, its run
//    not begun, replaces that message's text in place, in the same commit
//    as its own id; otherwise it is stored as a message of its own. Taken
//    once by its own bridge id, as any other.
//  - take_once() records the bridge id of a message that is answered
//    without a run (a medium the bridge left out) among the same ids, in
//    the next commit, and says whether it was new: so a repost of it is
//    told apart as one of any stored message is.
//  - take() hands the messages out in arrival order, one at a time, after
//    committing that the message's run has begun; finish() removes it once
//    the run ended. A message whose run had begun when the process died is
//    handed out once by interrupted() at the next opening, never run again.
// Thread safe. Database failures are the Status of put() (IoError, Corrupt)
// and DatabaseError elsewhere.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/core/status/status.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"
#include "kelvo/health/health_store.h"
#include "kelvo/service/inbox_message.h"

namespace kelvo::service {

struct TakenMessage {
  std::int64_t id = 0;  // arrival order
  std::string sender;
  std::string text;
};

inline constexpr std::size_t MAX_WAITING = 10'000;
inline constexpr std::size_t MAX_WAITING_BYTES = 64u << 20;

struct InboxLimits {
  std::size_t messages = MAX_WAITING;
  std::size_t bytes = MAX_WAITING_BYTES;  // of senders and texts
};

class Inbox {
 public:
  static constexpr std::chrono::hours SEEN_FOR{24 * 7};

  // Reads what waits from an earlier run. The database, the clock and the
  // health store must outlive the inbox. (Tests give smaller limits.)
  explicit Inbox(core::storage::Database& database, const core::time::Clock& clock = core::time::system_clock(),
                 InboxLimits limits = {}, health::HealthStore* health = nullptr);
  // Ends it (end()).
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Calls `done` once `message` is durable (or was taken already, by its
  // bridge id; or, an edit, has replaced the waiting message's text) with ok; with Busy beyond the bounds or once closed (at once,
  // on the calling thread), with the database's failure otherwise (on the
  // inbox's thread). `done` must not throw.
  void put(InboxMessage message, std::function<void(Status)> done) EXCLUDES(mutex_);
  // The same, waiting for the answer.
  Status put(InboxMessage message) EXCLUDES(mutex_);
  // Records `bridge_id` as taken without storing a message, waiting until
  // it is durable: true the first time, false for an id taken before
  // (within SEEN_FOR); Busy once closed, the database's failure otherwise.
  // Not counted in the bounds: nothing waits for a run.
  Result<bool> take_once(const std::string& bridge_id) EXCLUDES(mutex_);

  // The messages whose run had begun when the last process ended, removed
  // from the inbox as they are handed out. Called once, before take().
  std::vector<TakenMessage> interrupted();

  // The oldest waiting message, marked as running; waits while none waits.
  // Nothing once closed.
  std::optional<TakenMessage> take() EXCLUDES(mutex_);
  // Removes a message whose run ended.
  void finish(const TakenMessage& message) EXCLUDES(mutex_);

  // No more puts (Busy) and no more takes; what waits stays stored.
  void close() EXCLUDES(mutex_);
  // Closes it, commits and answers what was put before, and ends the commit
  // thread; so no answer comes after it returns.
  void end() EXCLUDES(mutex_);

  // Messages stored and not finished (waiting or running).
  std::size_t count() const EXCLUDES(mutex_);
  // Of those, the ones whose run has not begun.
  std::size_t waiting() const EXCLUDES(mutex_);

 private:
  struct Pending;
  void enqueue(Pending entry) EXCLUDES(mutex_);
  void run_commits() EXCLUDES(mutex_);
  void commit(std::vector<Pending>& batch);

  core::storage::Database& database_;
  const core::time::Clock& clock_;
  const InboxLimits limits_;
  health::HealthStore* const health_;
  mutable core::sync::Mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable has_pending_;
  std::vector<Pending> pending_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;  // the committer drains and ends
  std::size_t count_ GUARDED_BY(mutex_) = 0;    // stored or being stored
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;  // stored and not yet taken
  std::size_t puts_since_pruning_ GUARDED_BY(mutex_) = 0;
  std::thread committer_;  // last: it starts once everything above is set
};

}  // namespace kelvo::service
