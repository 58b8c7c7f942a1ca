/*
 * Keeps incoming messages in the inbox table until they have been handled. Puts gather in
 * pending_, and one committer thread writes them in batches, then reports each result through its
 * callback. A consumer calls take, which marks the oldest waiting row as running, and finish,
 * which deletes it. The counters under mutex_ mirror the table plus the puts still pending, so
 * limits are checked without a query, and each change to the rows needs its matching change there.
 */
#include "kelvo/service/inbox.h"

#include <fmt/format.h>

#include <future>

namespace kelvo::service {
namespace {

namespace sync = core::sync;

constexpr std::size_t PRUNE_EVERY = 1000;  // puts between two sweeps of old bridge ids

std::int64_t micros(core::time::TimePoint time) { return time.time_since_epoch().count(); }

std::size_t size_of(const std::string& sender, const std::string& text) { return sender.size() + text.size(); }

// Bridge ids seen longer ago than SEEN_FOR are forgotten.
void forget_old_ids(SQLite::Database& db, core::time::TimePoint now) {
  SQLite::Statement forget(db, "DELETE FROM inbox_seen WHERE seen_us < ?");
  forget.bind(1, micros(now - Inbox::SEEN_FOR));
  forget.exec();
}

}  // namespace

// One put waiting for its batch to be committed.
struct Inbox::Pending {
  InboxMessage message;
  // Bytes reserved in bytes_ when the put is accepted; run_commits gives back the same number if
  // no new row results.
  std::size_t size = 0;
  // Its id alone is recorded (take_once): no message, nothing counted.
  bool id_only = false;
  std::function<void(Status, bool duplicate)> done;
  Status status;
  bool duplicate = false;
  // An edit that replaced a waiting message's text: that text's bytes before.
  std::optional<std::size_t> replaced_bytes;
};

// Restores the counters from the rows already stored: three rows with one running give a count_ of
// 3 and a waiting_ of 2. The committer starts last, once those totals are in place.
Inbox::Inbox(core::storage::Database& database, const core::time::Clock& clock, InboxLimits limits,
             health::HealthStore* health)
    : database_(database), clock_(clock), limits_(limits), health_(health) {
  database_.write([&](SQLite::Database& db) {
    forget_old_ids(db, clock_.now());
    // The cast to BLOB makes length count bytes, as size_of does; on text it would count
    // characters, and bytes_ would drift for non-ASCII messages. coalesce covers the empty table,
    // where sum gives NULL.
    SQLite::Statement totals(db,
                             "SELECT count(*), coalesce(sum(length(CAST(sender AS BLOB)) + "
                             "length(CAST(message AS BLOB))), 0), coalesce(sum(running = 0), 0) FROM inbox");
    totals.executeStep();
    sync::Lock lock(mutex_);
    count_ = static_cast<std::size_t>(totals.getColumn(0).getInt64());
    bytes_ = static_cast<std::size_t>(totals.getColumn(1).getInt64());
    waiting_ = static_cast<std::size_t>(totals.getColumn(2).getInt64());
  });
  committer_ = std::thread([this] { run_commits(); });
}

Inbox::~Inbox() { end(); }

// Refuses new puts and wakes blocked takers, then waits until the committer has written what was
// already accepted. A repeated call finds no thread to join.
void Inbox::end() {
  {
    sync::Lock lock(mutex_);
    closed_ = true;
    ending_ = true;
    changed_.notify_all();
    has_pending_.notify_all();
  }
  if (committer_.joinable()) committer_.join();
}

void Inbox::put(InboxMessage message, std::function<void(Status)> done) {
  Pending entry;
  entry.size = size_of(message.sender, message.text);
  entry.message = std::move(message);
  entry.done = [done = std::move(done)](Status status, bool) { done(std::move(status)); };
  enqueue(std::move(entry));
}

void Inbox::enqueue(Pending entry) {
  sync::Lock lock(mutex_);
  Status refused;
  if (closed_) {
    // Checked and reserved under one lock, so puts arriving together cannot pass the limit between
    // them. With limits_.messages at 3 and count_ at 2, this put is accepted and the next one
    // refused. An id-only entry skips the limits but not the closed check.
    refused = Status::busy("the service is stopping");
  } else if (!entry.id_only && (count_ + 1 > limits_.messages || bytes_ + entry.size > limits_.bytes)) {
    refused = Status::busy(fmt::format("{} messages ({} bytes) wait already", count_, bytes_));
  }
  if (!refused.ok()) {
    // The callback runs on the caller's thread here, without mutex_ held, so it may call the inbox
    // again.
    lock.unlock();
    entry.done(std::move(refused), false);
    return;
  }
  if (!entry.id_only) {
    ++count_;
    bytes_ += entry.size;
  }
  pending_.push_back(std::move(entry));
  has_pending_.notify_one();
}

Status Inbox::put(InboxMessage message) {
  std::promise<Status> stored;
  put(std::move(message), [&stored](Status status) { stored.set_value(std::move(status)); });
  // Blocks until the callback has set the result, which is why the lambda can refer to the local
  // promise.
  return stored.get_future().get();
}

// Gives true the first time an id is recorded and false when it is already known; a refused or
// failed write comes back as its status.
Result<bool> Inbox::take_once(const std::string& bridge_id) {
  std::promise<Result<bool>> taken;
  Pending entry;
  entry.message.bridge_id = bridge_id;
  entry.id_only = true;
  entry.done = [&taken](Status status, bool duplicate) {
    taken.set_value(status.ok() ? Result<bool>(!duplicate) : Result<bool>(std::move(status)));
  };
  enqueue(std::move(entry));
  return taken.get_future().get();
}

// Everything put while the last commit ran goes in the next one.
void Inbox::run_commits() {
  sync::Lock lock(mutex_);
  while (true) {
    while (pending_.empty() && !ending_) has_pending_.wait(lock.native());
    if (pending_.empty()) return;  // ending, and all committed
    std::vector<Pending> batch;
    batch.swap(pending_);
    // Id-only entries count as well: 990 earlier puts and a batch of 25 make 1015, which triggers
    // a sweep and starts again from 0.
    const bool prune = (puts_since_pruning_ += batch.size()) >= PRUNE_EVERY;
    if (prune) puts_since_pruning_ = 0;
    lock.unlock();
    // Written without mutex_ held, so further puts can collect in pending_ meanwhile.
    commit(batch);
    if (prune) {
      try {
        database_.write([&](SQLite::Database& db) { forget_old_ids(db, clock_.now()); });
      } catch (const Error&) {
        // An old id kept longer costs nothing; the next sweep tries again.
      }
    }
    lock.lock();
    for (const Pending& done : batch) {
      if (done.id_only) continue;
      // A newly stored message keeps its reservation and only now becomes available to take, when
      // its row exists. A failed put, a duplicate and an applied edit add no row, so their
      // reservation is returned below.
      if (done.status.ok() && !done.duplicate && !done.replaced_bytes) {
        ++waiting_;
        continue;
      }
      --count_;
      bytes_ -= done.size;
      // The edited message holds the new text now; its old text was counted in bytes_.
      if (done.status.ok() && done.replaced_bytes) {
        // With bytes_ at 100, an edit that reserved 30 goes to 130 and back to 100; replacing 10
        // bytes of text by 4 then leaves 94.
        bytes_ = bytes_ - *done.replaced_bytes + done.message.edit->new_text.size();
      }
    }
    changed_.notify_all();
    lock.unlock();
    // Runs after the counters are settled and without the lock. A callback on this thread must not
    // use the blocking put or take_once, which would wait for a commit that only this thread can
    // make.
    for (Pending& done : batch) done.done(done.status, done.duplicate);
    lock.lock();
  }
}

// Writes the batch in one database write and gives its entries a shared status, so an exception
// marks them all as failed. Results per entry are cleared first, so running the body again would
// start afresh.
void Inbox::commit(std::vector<Pending>& batch) {
  try {
    database_.write([&](SQLite::Database& db) {
      SQLite::Statement seen(db, "INSERT OR IGNORE INTO inbox_seen (bridge_id, seen_us) VALUES (?, ?)");
      SQLite::Statement insert(db, "INSERT INTO inbox (sender, message, received_us, bridge_id) VALUES (?, ?, ?, ?)");
      SQLite::Statement edited(
          db, "SELECT id, length(CAST(message AS BLOB)) FROM inbox WHERE bridge_id = ? AND running = 0 LIMIT 1");
      SQLite::Statement replace(db, "UPDATE inbox SET message = ? WHERE id = ?");
      const std::int64_t now = micros(clock_.now());
      bool stored = false;
      for (Pending& entry : batch) {
        entry.duplicate = false;
        entry.replaced_bytes.reset();
        if (entry.message.bridge_id) {
          seen.bind(1, *entry.message.bridge_id);
          seen.bind(2, now);
          // No row changed means the id was there already, perhaps from an earlier entry of this
          // same batch.
          entry.duplicate = seen.exec() == 0;
          seen.reset();
          if (entry.duplicate || entry.id_only) continue;
        }
        if (entry.message.edit) {
          edited.bind(1, entry.message.edit->bridge_id);
          // Only a message not yet taken can be edited in place. If it is running or gone, the
          // edit falls through and is inserted as a message of its own.
          const bool waits = edited.executeStep();
          const std::int64_t id = waits ? edited.getColumn(0).getInt64() : 0;
          if (waits) entry.replaced_bytes = static_cast<std::size_t>(edited.getColumn(1).getInt64());
          // The columns are read before this, since a reset statement no longer has a current row.
          edited.reset();
          if (waits) {
            replace.bind(1, entry.message.edit->new_text);
            replace.bind(2, id);
            replace.exec();
            replace.reset();
            continue;
          }
        }
        insert.bind(1, entry.message.sender);
        insert.bind(2, entry.message.text);
        insert.bind(3, now);
        if (entry.message.bridge_id) {
          insert.bind(4, *entry.message.bridge_id);
        } else {
          // SQLite keeps bindings across a reset, so without this the previous entry's id would be
          // stored again.
          insert.bind(4);  // NULL
        }
        insert.exec();
        insert.reset();
        stored = true;
      }
      if (stored && health_ != nullptr) health_->message_arrived();  // written with this commit
    });
    for (Pending& entry : batch) entry.status = Status();
  } catch (const Error& e) {
    for (Pending& entry : batch) entry.status = e.status();
  } catch (const std::exception& e) {
    for (Pending& entry : batch) entry.status = Status::internal(e.what());
  }
}

// Returns and deletes the messages that were taken but never finished. Call it before the first
// take: a message still being handled would be removed too, and its later finish would lower the
// counters a second time. waiting_ stays as it is because running rows are not part of it.
std::vector<TakenMessage> Inbox::interrupted() {
  std::vector<TakenMessage> cut_short = database_.write([&](SQLite::Database& db) {
    std::vector<TakenMessage> found;
    SQLite::Statement select(db, "SELECT id, sender, message FROM inbox WHERE running = 1 ORDER BY id");
    while (select.executeStep()) {
      found.push_back({select.getColumn(0).getInt64(), select.getColumn(1).getString(), select.getColumn(2).getString()});
    }
    db.exec("DELETE FROM inbox WHERE running = 1");
    return found;
  });
  sync::Lock lock(mutex_);
  for (const TakenMessage& message : cut_short) {
    --count_;
    bytes_ -= size_of(message.sender, message.text);
  }
  return cut_short;
}

std::optional<TakenMessage> Inbox::take() {
  {
    sync::Lock lock(mutex_);
    while (!closed_ && waiting_ == 0) changed_.wait(lock.native());
    // Closing wins over waiting messages; they stay in the table and are counted again by the next
    // constructor.
    if (closed_) return std::nullopt;
    // Claims one message before the lock is released, so two takers cannot both rely on the same
    // row.
    --waiting_;
  }
  try {
    return database_.write([&](SQLite::Database& db) {
      SQLite::Statement select(db, "SELECT id, sender, message FROM inbox WHERE running = 0 ORDER BY id LIMIT 1");
      if (!select.executeStep()) throw Error(Code::Internal, "the inbox counted a message that is not stored");
      TakenMessage message{select.getColumn(0).getInt64(), select.getColumn(1).getString(),
                           select.getColumn(2).getString()};
      SQLite::Statement begin(db, "UPDATE inbox SET running = 1 WHERE id = ?");
      begin.bind(1, message.id);
      begin.exec();
      return message;
    });
  } catch (...) {
    sync::Lock lock(mutex_);
    ++waiting_;  // still waiting: a later take finds it again
    throw;
  }
}

// The counters drop only after the delete succeeds. The size matches what was counted because
// edits leave running rows alone.
void Inbox::finish(const TakenMessage& message) {
  database_.write([&](SQLite::Database& db) {
    SQLite::Statement remove(db, "DELETE FROM inbox WHERE id = ?");
    remove.bind(1, message.id);
    remove.exec();
  });
  sync::Lock lock(mutex_);
  --count_;
  bytes_ -= size_of(message.sender, message.text);
}

// Ends taking and accepting only; the committer keeps writing entries already pending until end()
// is called.
void Inbox::close() {
  sync::Lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

// Includes puts not yet committed and messages taken but not finished.
std::size_t Inbox::count() const {
  sync::Lock lock(mutex_);
  return count_;
}

// Counts stored messages that no taker has claimed yet.
std::size_t Inbox::waiting() const {
  sync::Lock lock(mutex_);
  return waiting_;
}

}  // namespace kelvo::service
