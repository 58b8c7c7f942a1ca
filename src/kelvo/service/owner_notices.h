#pragma once
// What the owner is to be told once a message gets through to them, kept in
// kelvo.db (owner_notices) so that nothing is forgotten across a restart:
// reminders given up on because the bridge could not be reached, and runs
// that a crash cut short. flush() sends them all as one message, the missed
// reminders in one line ("While I could not reach you I missed: ..."), each
// cut-short run in a line of its own, and forgets them once the bridge took
// it. Thread safe (the worker and the scheduler flush after they reached the
// owner). Database failures throw DatabaseError.
#include <string>

#include "kelvo/core/storage/database.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::service {

class OwnerNotices {
 public:
  // The database, the bridge and the clock must outlive the notices.
  OwnerNotices(core::storage::Database& database, const whatsapp::BridgeClient& bridge, std::string owner_number,
               const core::time::Clock& clock = core::time::system_clock());

  // A reminder given up on: its title and when it was due, as the owner reads it.
  void add_missed(const std::string& title, const std::string& due);
  // A message whose run was cut short: the first words of it.
  void add_interrupted(const std::string& message);

  // Sends what is noted, if anything, to the owner; forgets it once the
  // bridge took it, keeps it otherwise. Never throws.
  void flush() EXCLUDES(mutex_);

 private:
  void add(const char* kind, const std::string& text);

  core::storage::Database& database_;
  const whatsapp::BridgeClient& bridge_;
  const std::string owner_number_;
  const core::time::Clock& clock_;
  core::sync::Mutex mutex_;  // one flush at a time, so nothing is sent twice
};

}  // namespace kelvo::service
