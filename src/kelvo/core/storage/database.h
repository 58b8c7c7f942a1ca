#pragma once
// The one SQLite database of the service, $KELVO_HOME/kelvo.db, shared by the
// identity store, the conversation memory and the schedule registry.
//
// Opening checks the file before changing anything: a file that cannot be
// opened, is read-only, is not a SQLite database, is corrupt (the whole-file
// check runs unless the last use of the file ended cleanly), belongs to
// another program (tables but no schema version) or carries a schema version
// newer than this program knows throws DatabaseError, one line naming the
// file, and the file is left byte for byte as it was. The checks and the
// schema version are read in one read transaction. Only then is the file
// switched to WAL (when it is not yet) and brought up to date by the
// migrations (migrations.h), all in one transaction; a file already at the
// newest version is opened without any write.
//
// Files: the directory is prepared as files::prepare_private_directory says;
// a new kelvo.db is created with mode 0600 before SQLite opens it, and SQLite
// gives its -wal and -shm files the same mode. Anything but a regular file
// there is refused without being opened.
//
// Other processes: the busy time-out covers every step of opening, and a
// process that finds the file being created by another waits for that
// process's migration and then finds nothing left to do.
//
// Threads: one connection guarded by a mutex. The conversation worker and the
// scheduler each make a few small transactions a minute, so serialising them
// costs nothing, and it means our own threads never meet SQLITE_BUSY and never
// share an SQLiteCpp statement across threads (which SQLiteCpp does not
// support). The busy timeout covers other processes (`kelvo onboard`, the
// sqlite3 shell) writing at the same time.
//
// Clean stops: the whole-file integrity check takes seconds on a large
// history, so the service skips it after a clean stop. It opens with
// Opening::TrustCleanStop, which takes the marker clean_stop_marker(file)
// away and checks the file only when there was none, and it leaves the marker
// with mark_clean_stop() once it is done with the file. A stop of any other
// kind (a crash, a kill, power loss) leaves no marker. Every other opening
// checks the file and leaves the marker alone.
//
// Durability: WAL with synchronous=FULL, so every committed write is on disk
// before the call returns; a crash or power loss loses at most the write
// under way, never an earlier one.
//
// Piggybacking: a part whose small writes need not cost a sync of their own
// (the channel's health, health/health_store.h) rides along every write
// transaction: its before_commit runs inside each, after the work, and its
// committed once that transaction committed. At most one rider.
#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "kelvo/core/status/status.h"
#include "kelvo/core/storage/migrations.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::core::storage {

// Every failure of the database: opening, checking, migrating, reading or
// writing. The text is one line that starts with the file name; the code
// says what kind: Corrupt (damaged, not a database, another program's),
// Unsupported (a newer schema), IoError (anything else).
class DatabaseError : public Error {
 public:
  DatabaseError(Code code, const std::string& message) : Error(code, message) {}
};

inline std::filesystem::path database_file(const std::filesystem::path& home) { return home / "kelvo.db"; }
inline std::filesystem::path clean_stop_marker(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + ".stopped-cleanly");
}

// The code of an SQLite failure: Corrupt, Busy (another connection holds a
// lock past the busy time-out) or IoError (a full disk among them).
Code code_of(const SQLite::Exception& e);

enum class Opening { Checked, TrustCleanStop };

// What rides along every write transaction (see above). Neither may throw.
struct Piggyback {
  std::function<void(SQLite::Database&)> before_commit;
  std::function<void()> committed;
};

class Database {
 public:
  // Opens (creating it and its directory when missing) and migrates the file
  // to the newest version of `migrations`. Throws DatabaseError as described
  // above.
  explicit Database(const std::filesystem::path& file, std::span<const Migration> migrations = schema_migrations(),
                    Opening opening = Opening::Checked);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // The schema version after opening (the newest known).
  int version() const { return version_; }

  // Leaves the clean-stop marker: nothing will be written any more. Never throws.
  void mark_clean_stop() const;

  // Sets (or, given empty functions, removes) the rider of every write.
  void set_piggyback(Piggyback piggyback) EXCLUDES(mutex_) {
    sync::Lock lock(mutex_);
    piggyback_ = std::move(piggyback);
  }

  // Runs `work(connection)` alone on the connection, for reads. An SQLite
  // failure comes back as DatabaseError; other exceptions pass unchanged.
  template <class Work>
  auto read(Work&& work) EXCLUDES(mutex_) {
    sync::Lock lock(mutex_);
    try {
      return std::forward<Work>(work)(connection_);
    } catch (const SQLite::Exception& e) {
      throw error(code_of(e), e.what());
    }
  }

  // Runs `work(connection)` inside one immediate transaction and commits when
  // it returns. When it throws, everything it did is rolled back and the
  // exception propagates (an SQLite failure as DatabaseError).
  template <class Work>
  auto write(Work&& work) EXCLUDES(mutex_) {
    sync::Lock lock(mutex_);
    try {
      SQLite::Transaction transaction(connection_, SQLite::TransactionBehavior::IMMEDIATE);
      if constexpr (std::is_void_v<decltype(work(connection_))>) {
        std::forward<Work>(work)(connection_);
        commit(transaction);
      } else {
        auto result = std::forward<Work>(work)(connection_);
        commit(transaction);
        return result;
      }
    } catch (const SQLite::Exception& e) {
      throw error(code_of(e), e.what());
    }
  }

 private:
  // Brings the file up to the newest version in one immediate transaction.
  void migrate(std::span<const Migration> migrations) REQUIRES(mutex_);
  // The rider's writes, then the commit.
  void commit(SQLite::Transaction& transaction) REQUIRES(mutex_) {
    if (piggyback_.before_commit) piggyback_.before_commit(connection_);
    transaction.commit();
    if (piggyback_.committed) piggyback_.committed();
  }
  DatabaseError error(Code code, const std::string& problem) const;

  std::filesystem::path file_;
  sync::Mutex mutex_;
  SQLite::Database connection_ GUARDED_BY(mutex_);
  Piggyback piggyback_ GUARDED_BY(mutex_);
  int version_ = 0;
};

}  // namespace kelvo::core::storage
