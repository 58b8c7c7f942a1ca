#include "kelvo/core/storage/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <chrono>
#include <cstring>
#include <thread>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/logging/log.h"

namespace kelvo::core::storage {
namespace {

namespace fs = std::filesystem;

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr const char* LEFT_UNCHANGED = "; the file was left unchanged";

void check_list(std::span<const Migration> migrations) {
  for (size_t i = 0; i < migrations.size(); ++i) {
    if (migrations[i].version != static_cast<int>(i) + 1) {
      throw std::logic_error(fmt::format("migration at position {} has version {}", i + 1, migrations[i].version));
    }
  }
}

// What the owner can do when the data directory refuses to take the file.
constexpr std::string_view WRITABLE_HOME = "; set KELVO_HOME to a writable directory";

// The file exists, with mode 0600, before SQLite opens it: SQLite gives the
// -wal and -shm files the mode of the database. Anything but a regular file
// is refused unopened; an existing file is left as it is.
void create_private_file(const fs::path& file) {
  if (const Status prepared = files::prepare_private_directory(file.parent_path()); !prepared.ok()) {
    throw DatabaseError(Code::IoError, fmt::format("{}: the directory {}{}", file.string(), prepared.message(),
                                                   WRITABLE_HOME));
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      throw DatabaseError(Code::Corrupt, fmt::format("{}: is {}, not a database; it was left alone", file.string(),
                                      files::file_type_name(info.st_mode)));
    }
    return;
  }
  const files::UniqueFd created(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!created.valid()) {
    const int error = errno;
    throw DatabaseError(Code::IoError, fmt::format("{}: cannot be created: {}{}", file.string(), std::strerror(error),
                                                   error == EROFS || error == EACCES ? WRITABLE_HOME : ""));
  }
}

SQLite::Database open_connection(const fs::path& file) {
  create_private_file(file);
  try {
    // The busy time-out is set before any statement runs, so every step of
    // opening waits for other processes rather than failing at once.
    return SQLite::Database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
  } catch (const SQLite::Exception& e) {
    throw DatabaseError(code_of(e), fmt::format("{}: cannot open the database: {}", file.string(), e.what()));
  }
}

}  // namespace

Code code_of(const SQLite::Exception& e) {
  switch (e.getErrorCode() & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return Code::Corrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Code::Busy;
    default: return Code::IoError;
  }
}

namespace {

// Why reading the file failed, in words for the owner.
std::string reading_problem(const SQLite::Exception& e) {
  switch (e.getErrorCode()) {
    case SQLITE_NOTADB: return "is not a SQLite database";
    case SQLITE_CORRUPT: return fmt::format("is corrupt ({})", e.what());
    default: return fmt::format("cannot be read ({})", e.what());
  }
}

// quick_check reports over several lines; the error is one.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// What the file holds, read in one read transaction so that another process
// creating it is seen before or after its work, never half-way.
struct Contents {
  int version = 0;
  bool has_tables = false;
};

Contents contents_of(SQLite::Database& connection) {
  return {connection.execAndGet("PRAGMA user_version").getInt(),
          connection.execAndGet("SELECT count(*) FROM sqlite_schema").getInt() > 0};
}

bool is_busy(const SQLite::Exception& e) { return (e.getErrorCode() & 0xff) == SQLITE_BUSY; }

// Switches to WAL when the file is not in WAL yet. Changing the journal mode
// can be refused as busy without the busy handler being asked (a deadlock
// guard), so it is retried for as long as the busy time-out.
std::string switch_to_wal(SQLite::Database& connection) {
  std::string mode = connection.execAndGet("PRAGMA journal_mode").getString();
  if (mode == "wal") return mode;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  while (true) {
    try {
      return connection.execAndGet("PRAGMA journal_mode = WAL").getString();
    } catch (const SQLite::Exception& e) {
      if (!is_busy(e) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void set_checkpoint_on_close(SQLite::Database& connection, bool on) {
  sqlite3_db_config(connection.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
}

}  // namespace

Database::Database(const fs::path& file, std::span<const Migration> migrations, Opening opening)
    : file_(file), connection_(open_connection(file)) {
  check_list(migrations);
  const int newest = static_cast<int>(migrations.size());

  // Taken away now, so that a crash from here on is seen at the next opening.
  std::error_code ignored;
  const bool stopped_cleanly = opening == Opening::TrustCleanStop && fs::remove(clean_stop_marker(file_), ignored);

  // Inspection only reads. Closing must not fold a WAL into a file we refuse.
  set_checkpoint_on_close(connection_, false);
  Contents found;
  try {
    if (sqlite3_db_readonly(connection_.getHandle(), "main") == 1) {
      throw error(Code::IoError, std::string("cannot be written (read-only)") + LEFT_UNCHANGED);
    }
    SQLite::Transaction reading(connection_, SQLite::TransactionBehavior::DEFERRED);
    found = contents_of(connection_);
    if (found.version > newest) {
      throw error(Code::Unsupported, fmt::format("has schema version {}, newer than the {} this program knows{}", found.version, newest,
                              LEFT_UNCHANGED));
    }
    if (found.version == 0 && found.has_tables) {
      throw error(Code::Corrupt, fmt::format("holds tables of another program (no schema version){}", LEFT_UNCHANGED));
    }
    if (!stopped_cleanly) {
      SQLite::Statement check(connection_, "PRAGMA quick_check(1)");
      if (check.executeStep() && check.getColumn(0).getString() != "ok") {
        throw error(Code::Corrupt, fmt::format("is corrupt ({}){}", one_line(check.getColumn(0).getString()), LEFT_UNCHANGED));
      }
    }
    reading.commit();
  } catch (const SQLite::Exception& e) {
    throw error(code_of(e), reading_problem(e) + LEFT_UNCHANGED);
  }
  set_checkpoint_on_close(connection_, true);

  try {
    const std::string mode = switch_to_wal(connection_);
    if (mode != "wal") logging::warning(fmt::format("{}: WAL mode unavailable, using journal mode {}", file_.string(), mode));
    connection_.exec("PRAGMA synchronous = FULL");
    connection_.exec("PRAGMA foreign_keys = ON");
  } catch (const SQLite::Exception& e) {
    throw error(code_of(e), fmt::format("cannot be set up: {}", e.what()));
  }

  // A file already at the newest version is opened without any write.
  if (found.version < newest) {
    sync::Lock lock(mutex_);
    migrate(migrations);
  }
  version_ = newest;
}

void Database::migrate(std::span<const Migration> migrations) {
  const int newest = static_cast<int>(migrations.size());
  try {
    SQLite::Transaction transaction(connection_, SQLite::TransactionBehavior::IMMEDIATE);
    // Read again under the write lock: another process may have created or
    // migrated the file meanwhile.
    const Contents at = contents_of(connection_);
    if (at.version > newest) {
      throw error(Code::Unsupported, fmt::format("has schema version {}, newer than the {} this program knows", at.version, newest));
    }
    if (at.version == 0 && at.has_tables) throw error(Code::Corrupt, "holds tables of another program (no schema version)");
    if (at.version == newest) return;  // it did all there was to do; nothing is written
    for (const Migration& migration : migrations.subspan(static_cast<size_t>(at.version))) {
      connection_.exec(std::string(migration.sql));
    }
    // An integer of our own: PRAGMA takes no bound parameters.
    connection_.exec(fmt::format("PRAGMA user_version = {}", newest));
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    throw error(code_of(e), fmt::format("cannot be migrated to schema version {}, nothing was changed: {}", newest, e.what()));
  }
}

void Database::mark_clean_stop() const {
  files::UniqueFd marker(::open(clean_stop_marker(file_).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

DatabaseError Database::error(Code code, const std::string& problem) const {
  return DatabaseError(code, fmt::format("{}: {}", file_.string(), problem));
}

}  // namespace kelvo::core::storage
