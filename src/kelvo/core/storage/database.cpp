#include "kelvo/core/storage/database.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

void create_parent_directory(const fs::path& file) {
  const fs::path dir = file.parent_path();
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec) throw DatabaseError(fmt::format("{}: cannot create the directory: {}", file.string(), ec.message()));
  if (::chmod(dir.c_str(), 0700) != 0) {
    throw DatabaseError(fmt::format("{}: cannot set the directory's mode 0700: {}", file.string(), std::strerror(errno)));
  }
}

SQLite::Database open_connection(const fs::path& file) {
  create_parent_directory(file);
  try {
    return SQLite::Database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
  } catch (const SQLite::Exception& e) {
    throw DatabaseError(fmt::format("{}: cannot open the database: {}", file.string(), e.what()));
  }
}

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

int user_version(SQLite::Database& connection) { return connection.execAndGet("PRAGMA user_version").getInt(); }

void set_checkpoint_on_close(SQLite::Database& connection, bool on) {
  sqlite3_db_config(connection.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
}

}  // namespace

Database::Database(const fs::path& file, std::span<const Migration> migrations)
    : file_(file), connection_(open_connection(file)) {
  check_list(migrations);
  const int newest = static_cast<int>(migrations.size());

  // Inspection only reads. Closing must not fold a WAL into a file we refuse.
  set_checkpoint_on_close(connection_, false);
  try {
    if (sqlite3_db_readonly(connection_.getHandle(), "main") == 1) {
      throw error(std::string("cannot be written (read-only)") + LEFT_UNCHANGED);
    }
    const int found = user_version(connection_);
    if (found > newest) {
      throw error(fmt::format("has schema version {}, newer than the {} this program knows{}", found, newest,
                              LEFT_UNCHANGED));
    }
    if (found == 0 && connection_.execAndGet("SELECT count(*) FROM sqlite_schema").getInt() > 0) {
      throw error(fmt::format("holds tables of another program (no schema version){}", LEFT_UNCHANGED));
    }
    SQLite::Statement check(connection_, "PRAGMA quick_check(1)");
    if (check.executeStep() && check.getColumn(0).getString() != "ok") {
      throw error(fmt::format("is corrupt ({}){}", one_line(check.getColumn(0).getString()), LEFT_UNCHANGED));
    }
  } catch (const SQLite::Exception& e) {
    throw error(reading_problem(e) + LEFT_UNCHANGED);
  }
  set_checkpoint_on_close(connection_, true);

  try {
    const std::string mode = connection_.execAndGet("PRAGMA journal_mode = WAL").getString();
    if (mode != "wal") logging::warning(fmt::format("{}: WAL mode unavailable, using journal mode {}", file_.string(), mode));
    connection_.exec("PRAGMA synchronous = FULL");
    connection_.exec("PRAGMA foreign_keys = ON");
  } catch (const SQLite::Exception& e) {
    throw error(fmt::format("cannot be set up: {}", e.what()));
  }

  try {
    SQLite::Transaction transaction(connection_, SQLite::TransactionBehavior::IMMEDIATE);
    // Read again under the write lock: another process may have migrated meanwhile.
    const int at = user_version(connection_);
    if (at > newest) throw error(fmt::format("has schema version {}, newer than the {} this program knows", at, newest));
    for (const Migration& migration : migrations.subspan(static_cast<size_t>(at))) {
      connection_.exec(std::string(migration.sql));
    }
    // An integer of our own: PRAGMA takes no bound parameters.
    connection_.exec(fmt::format("PRAGMA user_version = {}", newest));
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    throw error(fmt::format("cannot be migrated to schema version {}, nothing was changed: {}", newest, e.what()));
  }
  version_ = newest;
}

DatabaseError Database::error(const std::string& problem) const {
  return DatabaseError(fmt::format("{}: {}", file_.string(), problem));
}

}  // namespace kelvo::core::storage
