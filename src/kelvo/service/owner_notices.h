#pragma once
// What the owner is to be told once a message gets through to them, kept in
// kelvo.db (owner_notices) so that nothing is forgotten across a restart:
// reminders given up on because the bridge could not be reached, runs that a
// crash cut short, and messages of ours that never reached them (the outbox
// gave up on them, or could not keep them). flush() sends them all as one
// message: the missed reminders in one line ("While I could not reach you I
// missed: ..."), the undelivered messages in one line that addresses the
// owner by the identity's name and quotes the start of each (at most
// LISTED_UNDELIVERED, then how many more), each cut-short run in a line of its
// own; it forgets them once the bridge took that message. At most
// MAX_UNDELIVERED_NOTED undelivered messages are noted at once; beyond, the
// caller is told (and logs it). Thread safe. Database failures throw
// DatabaseError, but in flush().
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <functional>
#include <string>

#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::service {

inline constexpr std::size_t MAX_UNDELIVERED_NOTED = 1'000;
inline constexpr std::size_t LISTED_UNDELIVERED = 10;

class OwnerNotices {
 public:
  // Sends `text` to `number` now, and says whether the bridge took it.
  using Deliver = std::function<bool(const std::string& number, const std::string& text)>;

  // The database, the identity and the clock must outlive the notices.
  OwnerNotices(core::storage::Database& database, const core::identity::IdentityStore& identity,
               std::string owner_number, const core::time::Clock& clock = core::time::system_clock());

  // A reminder given up on: its title and when it was due, as the owner reads it.
  void add_missed(const std::string& title, const std::string& due);
  // A message whose run was cut short: the first words of it.
  void add_interrupted(const std::string& message);
  // A message of ours the owner never got, noted inside the transaction
  // under way on `db` (so it is noted exactly when the message is dropped);
  // false, and nothing noted, when MAX_UNDELIVERED_NOTED are noted already.
  bool add_undelivered(SQLite::Database& db, const std::string& message) const;

  // Where the notices go: MASTER_NUMBER as configured.
  const std::string& owner_number() const { return owner_number_; }

  // Sends what is noted, if anything, through `deliver`; forgets it once
  // `deliver` says the bridge took it, keeps it otherwise. Never throws.
  void flush(const Deliver& deliver) EXCLUDES(mutex_);

 private:
  void add(const char* kind, const std::string& text);

  core::storage::Database& database_;
  const core::identity::IdentityStore& identity_;
  const std::string owner_number_;
  const core::time::Clock& clock_;
  core::sync::Mutex mutex_;  // one flush at a time, so nothing is sent twice
};

}  // namespace kelvo::service
