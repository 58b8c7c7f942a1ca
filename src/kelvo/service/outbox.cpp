/*
 * Delivers text messages through the bridge one at a time, and keeps those it did not take in the
 * outbox table for later tries. send_message() goes straight to the bridge unless the recipient
 * already has stored messages, in which case the new one is stored behind them. store() wakes the
 * thread run by run(), which lets try_due() pick due rows and try_stored() send each, with
 * failed() rescheduling a row or giving it up. The mutex sending_ covers every decision and
 * exchange, while mutex_ guards just the flags the thread sleeps on. Where both are needed,
 * sending_ is taken first.
 */
#include "kelvo/service/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::service {
namespace {

namespace logging = core::logging;
namespace sync = core::sync;
using core::channel::Handed;
using core::time::TimePoint;
using std::chrono::microseconds;

// With nothing waiting, the thread still wakes once a day; no work is done then.
constexpr std::chrono::hours LONGEST_SLEEP{24};
// When the database fails a round, the next one is tried this much later.
constexpr std::chrono::minutes RETRY_AFTER_FAILURE{1};

// Times are stored as whole microseconds since the clock's epoch, so comparing the columns in SQL
// orders them as comparing the TimePoints would.
std::int64_t micros(TimePoint time) { return time.time_since_epoch().count(); }
TimePoint at_micros(std::int64_t value) { return TimePoint(microseconds(value)); }

// Derived from the row id alone, so each later try of the same stored message carries the same
// key: row 17 gives "kelvo-17" every time.
std::string idempotency_key(std::int64_t id) { return "kelvo-" + std::to_string(id); }

// "30 s", "2 min", "29 min 58 s".
std::string delay_text(microseconds delay) {
  // Fractions of a second are cut off, not rounded: 29.9 s reads "29 s", and 90 s reads "1 min 30
  // s".
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  if (total < 60) return fmt::format("{} s", total);
  if (total % 60 == 0) return fmt::format("{} min", total / 60);
  return fmt::format("{} min {} s", total / 60, total % 60);
}

// The recipient is digits alone, so it is written as it is.
std::string named(std::int64_t id, const std::string& recipient) {
  return fmt::format("Message {} to {}", id, recipient);
}

// Works on the database handed in, so it can be part of a caller's larger write. Removing an id
// that is already gone changes nothing, which lets a removal be repeated.
void remove_stored(SQLite::Database& db, std::int64_t id) {
  SQLite::Statement remove(db, "DELETE FROM outbox WHERE id = ?");
  remove.bind(1, id);
  remove.exec();
}

// Selects the oldest row of each recipient, the only one that may be tried, which keeps each
// recipient's messages in order. With rows 4 and 5 for one recipient and 6 for another, it yields
// 4 and 6; row 5 stays hidden until 4 is removed, even if its own retry time has passed. It ends
// inside a WHERE, so a caller may append further AND conditions.
constexpr const char* HEADS =
    "FROM outbox AS o WHERE o.id = (SELECT min(id) FROM outbox WHERE recipient = o.recipient)";

}  // namespace

// A message as the outbox keeps it.
struct Outbox::Stored {
  std::int64_t id = 0;
  std::string recipient;
  std::string text;
  // Tries that failed so far, including one made before the message was stored.
  int attempts = 0;
  // Start of the message's RETRY_WINDOW; later tries do not move it.
  TimePoint created;
};

Outbox::Outbox(core::storage::Database& database, const whatsapp::BridgeClient& bridge, OwnerNotices& notices,
               const core::time::Clock& clock, OutboxLimits limits, health::HealthStore* health)
    : database_(database), bridge_(bridge), notices_(notices), clock_(clock), limits_(limits), health_(health) {}

// The thread uses the members, so it has to be joined before they are destroyed.
Outbox::~Outbox() { stop(); }

Handed Outbox::send_message(const std::string& number, const core::channel::OwnerText& text) {
  try {
    const std::string& outgoing = text.text();
    const std::string recipient = core::text::keep_digits(number);
    // Held from the check for waiting messages until the send or the store is done. Otherwise
    // another message for the same recipient could slip in between and arrive out of order.
    sync::Lock lock(sending_);
    bool behind = false;
    try {
      behind = waits_for(recipient);
    } catch (const std::exception& e) {
      // With the order unknown, delivery is preferred to order: `behind` stays false and the
      // message is sent now.
      logging::error(std::string("The outbox cannot be read, so the message goes to the bridge at once: ") + e.what());
    }
    if (behind) return store(recipient, outgoing, 0, Status());
    // This first try carries no idempotency key, since the message has no row id yet.
    const Status sent = to_bridge(recipient, outgoing);
    if (sent.ok()) {
      tell_owner();
      return Handed::Delivered;
    }
    if (sent.code() == Code::Cancelled) return Handed::Cancelled;  // it may have gone: never twice
    return store(recipient, outgoing, 1, sent);
  } catch (const std::exception& e) {
    logging::error(fmt::format("A message to {} could not be sent or kept: {}",
                               logging::quoted(number, logging::QUOTED_SENDER), e.what()));
  } catch (...) {
    logging::error("A message could not be sent or kept: an unexpected failure");
  }
  // Reached by exceptions alone. A message refused by a full outbox returns from store(), which
  // has already counted it.
  lost(1);
  return Handed::NotKept;
}

void Outbox::set_typing(const std::string& number, bool is_typing) { bridge_.set_typing(number, is_typing); }

// Direct sends, stored tries and owner notices all pass through here, so the health store hears of
// each. Callers hold sending_.
Status Outbox::to_bridge(const std::string& recipient, const std::string& text,
                         const std::optional<std::string>& idempotency_key) {
  const Status sent = bridge_.send(recipient, text, idempotency_key);
  if (health_ != nullptr) {
    if (sent.ok()) {
      health_->delivered();
    } else if (sent.code() != Code::Cancelled) {
      health_->happened(health::Event::FailedDelivery);
    }
  }
  return sent;
}

void Outbox::lost(std::size_t count) {
  if (health_ != nullptr) health_->happened(health::Event::Undelivered, count);
}

// Counts any stored row, whether due or not. The recipient must already be reduced to digits, as
// the rows are.
bool Outbox::waits_for(const std::string& recipient) {
  return database_.read([&](SQLite::Database& db) {
    SQLite::Statement waiting(db, "SELECT 1 FROM outbox WHERE recipient = ? LIMIT 1");
    waiting.bind(1, recipient);
    return waiting.executeStep();
  });
}

// `attempts`: 1 after a first try the bridge did not take (`why`), 0 for a
// message stored behind others without a try.
Handed Outbox::store(const std::string& recipient, const std::string& text, int attempts, const Status& why) {
  const TimePoint now = clock_.now();
  // A message stored without a try is due at once but still has to become its recipient's oldest
  // row; one that failed its first try waits 30 s.
  const TimePoint retry_at = attempts == 0 ? now : now + OutboxLimits::RETRY_DELAYS[0];
  struct Outcome {
    std::int64_t id = 0;  // 0: not kept
    bool noted = false;
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  const Outcome outcome = database_.write([&](SQLite::Database& db) {
    Outcome result;
    // The casts to BLOB make length() count bytes rather than characters, to match the size() of
    // the new strings: "é" in UTF-8 counts 2, not 1. The sum over an empty table is NULL, hence
    // the coalesce to 0.
    SQLite::Statement totals(db,
                             "SELECT count(*), coalesce(sum(length(CAST(recipient AS BLOB)) + "
                             "length(CAST(text AS BLOB))), 0) FROM outbox");
    totals.executeStep();
    result.messages = static_cast<std::size_t>(totals.getColumn(0).getInt64());
    result.bytes = static_cast<std::size_t>(totals.getColumn(1).getInt64());
    // Both bounds may be reached exactly: with a limit of 1000 messages the 1000th is stored and
    // the 1001st is refused. Counting and inserting share one write, and so do the refusal and its
    // note for the owner.
    if (result.messages + 1 > limits_.messages || result.bytes + recipient.size() + text.size() > limits_.bytes) {
      result.noted = notices_.add_undelivered(db, text);
      return result;
    }
    SQLite::Statement insert(
        db, "INSERT INTO outbox (recipient, text, created_us, attempts, retry_us) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, recipient);
    insert.bind(2, text);
    insert.bind(3, micros(now));
    insert.bind(4, attempts);
    insert.bind(5, micros(retry_at));
    insert.exec();
    result.id = db.getLastInsertRowid();
    return result;
  });
  if (outcome.id == 0) {
    lost(1);
    full_.log(logging::Level::Error,
              fmt::format("The outbox is full ({} messages, {} bytes wait): a message to {} is not kept; {}",
                          outcome.messages, outcome.bytes, recipient,
                          outcome.noted ? "the owner is told when a message gets through"
                                        : "nor can the owner be told, as too many such notices wait"));
    return Handed::NotKept;
  }
  if (attempts == 0) {
    logging::info(named(outcome.id, recipient) + " waits in the outbox behind earlier ones");
  } else {
    logging::warning(fmt::format("{} was not delivered: {}; it waits in the outbox, trying again in {}",
                                 named(outcome.id, recipient), why.message(), delay_text(retry_at - now)));
  }
  // Comes after the write, so the thread finds the new row when it looks for the next due time.
  wake();
  return Handed::Queued;
}

// Needs sending_ held by the caller. It uses to_bridge() and not send_message(), which would lock
// sending_ again and store a notice the bridge did not take.
void Outbox::tell_owner() {
  notices_.flush([this](const std::string& number, const std::string& text) {
    const std::string recipient = core::text::keep_digits(number);
    if (waits_for(recipient)) return false;  // it follows what waits, once that got through
    return to_bridge(recipient, text).ok();
  });
}

void Outbox::start() {
  // A second call while the thread exists does nothing; after stop() the outbox can be started
  // again.
  if (thread_.joinable()) return;
  const TimePoint now = clock_.now();
  struct Left {
    std::vector<std::pair<std::int64_t, std::string>> marked;
    std::int64_t waiting = 0;
  };
  const Left left = database_.write([&](SQLite::Database& db) {
    Left found;
    // Read before the deletion below, because the ids and recipients are still needed for the
    // warnings.
    SQLite::Statement marked(db, "SELECT id, recipient FROM outbox WHERE sending_us IS NOT NULL ORDER BY id");
    while (marked.executeStep())
      found.marked.emplace_back(marked.getColumn(0).getInt64(), marked.getColumn(1).getString());
    db.exec("DELETE FROM outbox WHERE sending_us IS NOT NULL");
    // Only later retry times are pulled forward to now; rows already overdue keep their earlier
    // times and so go first. The attempts already counted stay.
    SQLite::Statement due_now(db, "UPDATE outbox SET retry_us = ? WHERE retry_us > ?");
    due_now.bind(1, micros(now));
    due_now.bind(2, micros(now));
    due_now.exec();
    found.waiting = db.execAndGet("SELECT count(*) FROM outbox").getInt64();
    return found;
  });
  for (const auto& [id, recipient] : left.marked) {
    logging::warning(named(id, recipient) +
                     " was on its way to the bridge when the service last ended; it is not sent again");
  }
  if (left.waiting > 0) logging::info(fmt::format("{} message(s) wait in the outbox; trying them now", left.waiting));
  {
    sync::Lock lock(mutex_);
    // An earlier stop() leaves this true, and run() would then end at once.
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void Outbox::stop() {
  {
    sync::Lock lock(mutex_);
    // Set under mutex_, so the change cannot fall between the thread's check of the flag and its
    // wait. The lock is released before the join, since the thread needs it to see the flag.
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::size_t Outbox::waiting() const {
  return database_.read([](SQLite::Database& db) {
    return static_cast<std::size_t>(db.execAndGet("SELECT count(*) FROM outbox").getInt64());
  });
}

bool Outbox::stopping() {
  sync::Lock lock(mutex_);
  return stopping_;
}

void Outbox::wake() {
  sync::Lock lock(mutex_);
  // The notification alone would be lost while the thread is busy with a round; the flag stays set
  // until the thread looks at it.
  changed_ = true;
  wake_.notify_all();
}

void Outbox::run() {
  bool first_round = true;
  sync::Lock lock(mutex_);
  while (!stopping_) {
    // Cleared before the database is read. A message stored during the round sets it again and
    // causes another round; clearing it after the read could lose that message until the next
    // wake-up.
    changed_ = false;
    // Must be free during the round: store() takes mutex_ through wake() while holding sending_,
    // so waiting here for sending_ with mutex_ held could deadlock.
    lock.unlock();
    TimePoint wake_at = clock_.now() + LONGEST_SLEEP;
    try {
      // try_due() runs in the first round too. If that round throws, first_round stays true, so
      // the owner's notices are still attempted in the next one.
      if (try_due() || first_round) {
        sync::Lock sending(sending_);
        tell_owner();
      }
      first_round = false;
      // Only the oldest row per recipient counts, as the ones behind it cannot go yet. min() over
      // no rows still returns one row, holding NULL, which means nothing waits.
      const std::optional<std::int64_t> next = database_.read([](SQLite::Database& db) -> std::optional<std::int64_t> {
        SQLite::Statement earliest(db, std::string("SELECT min(o.retry_us) ") + HEADS);
        earliest.executeStep();
        if (earliest.getColumn(0).isNull()) return std::nullopt;
        return earliest.getColumn(0).getInt64();
      });
      if (next) wake_at = std::min(wake_at, at_micros(*next));
    } catch (const std::exception& e) {
      logging::error(fmt::format("Outbox: {}; trying again in a minute", e.what()));
      wake_at = clock_.now() + RETRY_AFTER_FAILURE;
    } catch (...) {
      logging::error("Outbox: an unexpected failure; trying again in a minute");
      wake_at = clock_.now() + RETRY_AFTER_FAILURE;
    }
    lock.lock();
    if (stopping_ || changed_) continue;
    // It does not matter why the wait ends: a time-out, a notification or a spurious wake-up each
    // just starts another round, which looks for due rows afresh.
    clock_.wait_until(wake_, lock.native(), wake_at);
  }
}

bool Outbox::try_due() {
  bool delivered = false;
  while (!stopping()) {
    // Taken anew for each message, so a send_message() call can get its turn between two stored
    // tries.
    sync::Lock lock(sending_);
    // These rows have gone out, or may have, but could not be deleted. They must be removed before
    // the query below, which would otherwise pick them and send them twice; if the removal fails
    // again, the exception ends the round before anything is sent.
    if (!gone_.empty()) {
      const std::set<std::int64_t> gone = gone_;  // the write's lambda is beyond the lock analysis
      database_.write([&](SQLite::Database& db) {
        for (const std::int64_t id : gone) remove_stored(db, id);
      });
      gone_.clear();
    }
    // Read again on each pass, so messages falling due during a slow exchange are still caught in
    // this round.
    const TimePoint now = clock_.now();
    const std::optional<Stored> next = database_.read([&](SQLite::Database& db) -> std::optional<Stored> {
      SQLite::Statement due(db, std::string("SELECT o.id, o.recipient, o.text, o.attempts, o.created_us ") + HEADS +
                                    " AND o.retry_us <= ? ORDER BY o.retry_us, o.id LIMIT 1");
      due.bind(1, micros(now));
      if (!due.executeStep()) return std::nullopt;
      return Stored{due.getColumn(0).getInt64(), due.getColumn(1).getString(), due.getColumn(2).getString(),
                    due.getColumn(3).getInt(), at_micros(due.getColumn(4).getInt64())};
    });
    if (!next) break;
    if (try_stored(*next)) delivered = true;
  }
  return delivered;
}

bool Outbox::try_stored(const Stored& message) {
  // Committed before the exchange: if the process dies during it, start() finds the mark and drops
  // the row instead of risking a second delivery. If this write throws, nothing is sent.
  database_.write([&](SQLite::Database& db) {
    SQLite::Statement mark(db, "UPDATE outbox SET sending_us = ? WHERE id = ?");
    mark.bind(1, micros(clock_.now()));
    mark.bind(2, message.id);
    mark.exec();
  });
  const Status sent = to_bridge(message.recipient, message.text, idempotency_key(message.id));
  if (sent.ok() || sent.code() == Code::Cancelled) {
    // Inserted before the deletion, so an exception from the write leaves the id in the set.
    gone_.insert(message.id);  // removed now, or by the next round should the database refuse
    database_.write([&](SQLite::Database& db) { remove_stored(db, message.id); });
    gone_.erase(message.id);
    if (sent.ok()) {
      logging::info(
          fmt::format("{} went out on attempt {}", named(message.id, message.recipient), message.attempts + 1));
    } else {
      logging::warning(named(message.id, message.recipient) +
                       " was on its way to the bridge when the service stopped; it is not sent again");
    }
    // A cancelled try is settled but not delivered, so it does not prompt the owner's notices.
    return sent.ok();
  }
  failed(message, sent);
  return false;
}

// A try the bridge did not take: the next one after the next delay, inside
// the message's window, else the message is given up, and with it those
// behind it that have waited as long.
void Outbox::failed(const Stored& message, const Status& why) {
  const TimePoint now = clock_.now();
  const int attempts = message.attempts + 1;
  // The four delays add up to 42 min 30 s, counted from when the message was stored.
  const TimePoint window_end = message.created + OutboxLimits::RETRY_WINDOW;
  const auto delays = OutboxLimits::RETRY_DELAYS;
  // Attempts 1 to 4 select delays of 30 s, 2 min, 10 min and 30 min; a fifth failure gives the
  // message up, as does any failure at or after the window's end.
  if (static_cast<std::size_t>(attempts) <= delays.size() && now < window_end) {
    // Capped at the window's end because the exchanges themselves take time. If the fourth failure
    // comes 12 min 32 s after storing, 30 min more would overshoot by 2 s, so the wait is 29 min
    // 58 s.
    const TimePoint retry_at = std::min(
        now + std::chrono::duration_cast<microseconds>(delays[static_cast<std::size_t>(attempts) - 1]), window_end);
    database_.write([&](SQLite::Database& db) {
      // Clearing sending_us matters: the bridge did not take this try, and a mark left behind
      // would make the next start() drop the message as possibly sent.
      SQLite::Statement later(db, "UPDATE outbox SET attempts = ?, retry_us = ?, sending_us = NULL WHERE id = ?");
      later.bind(1, attempts);
      later.bind(2, micros(retry_at));
      later.bind(3, message.id);
      later.exec();
    });
    logging::warning(fmt::format("{} was not delivered: {}; trying again in {}", named(message.id, message.recipient),
                                 why.message(), delay_text(retry_at - now)));
    return;
  }
  struct GivenUp {
    std::int64_t id;
    bool noted;
  };
  const std::vector<GivenUp> given_up = database_.write([&](SQLite::Database& db) {
    std::vector<std::pair<std::int64_t, std::string>> dropped = {{message.id, message.text}};
    // Takes only those stored at least a full window ago. One stored 10 s after the failed message
    // can remain, and then becomes the recipient's oldest row with its own tries ahead of it.
    SQLite::Statement behind(
        db, "SELECT id, text FROM outbox WHERE recipient = ? AND id > ? AND created_us <= ? ORDER BY id");
    behind.bind(1, message.recipient);
    behind.bind(2, message.id);
    behind.bind(3, micros(now - OutboxLimits::RETRY_WINDOW));
    while (behind.executeStep()) dropped.emplace_back(behind.getColumn(0).getInt64(), behind.getColumn(1).getString());
    std::vector<GivenUp> result;
    for (const auto& [id, text] : dropped) {
      // Note and removal belong to the same write, for the whole group. A false result means the
      // note was not accepted, yet the message is removed all the same.
      result.push_back({id, notices_.add_undelivered(db, text)});
      remove_stored(db, id);
    }
    return result;
  });
  // Counted after the write has returned, so a write that throws reports no loss.
  lost(given_up.size());
  for (const GivenUp& dropped : given_up) {
    const std::string told = dropped.noted ? "the owner is told when a message gets through"
                                           : "too many such notices wait, so the owner is not told of it";
    if (dropped.id == message.id) {
      logging::error(fmt::format("{} was not delivered: {}; given up after {} attempt{}; {}",
                                 named(message.id, message.recipient), why.message(), attempts,
                                 attempts == 1 ? "" : "s", told));
    } else {
      logging::error(fmt::format("{} waited behind message {} as long as it may; given up with it; {}",
                                 named(dropped.id, message.recipient), message.id, told));
    }
  }
}

}  // namespace kelvo::service
