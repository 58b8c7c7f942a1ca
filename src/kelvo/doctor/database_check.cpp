// kelvo.db: it opens as the service opens it, and SQLite's whole-file check passes.
#include <fmt/format.h>
#include <sys/stat.h>

#include "kelvo/core/storage/database.h"
#include "kelvo/doctor/checks.h"

namespace kelvo::doctor {
namespace {

namespace storage = core::storage;

// A badly damaged file can yield many lines; three are enough for one finding. The loop tests the
// size before it steps, so no fourth row is fetched.
constexpr size_t SHOWN_CHECK_LINES = 3;
constexpr const char* RESTORE =
    "restore it from a backup, or move it away so that kelvo serve starts a new one (without the old history, "
    "schedules and identity)";

// The first lines of PRAGMA quick_check: "ok" alone when the file is sound.
std::vector<std::string> quick_check(storage::Database& database) {
  return database.read([](SQLite::Database& connection) {
    SQLite::Statement check(connection, "PRAGMA quick_check");
    std::vector<std::string> lines;
    while (lines.size() < SHOWN_CHECK_LINES && check.executeStep()) lines.push_back(check.getColumn(0).getString());
    return lines;
  });
}

}  // namespace

Finding check_database(const std::filesystem::path& home) {
  const char* subject = "database";
  const std::filesystem::path file = storage::database_file(home);
  struct stat info {};
  // Asked before opening, so a home without a database is reported as fine instead of being
  // opened. lstat does not follow links: a dangling symlink counts as present and goes on to the
  // open below.
  if (::lstat(file.c_str(), &info) != 0) {
    return {Verdict::Ok, subject,
            fmt::format("{} does not exist yet; kelvo serve creates it when it starts", file.string())};
  }
  try {
    storage::Database database(file);
    const std::vector<std::string> lines = quick_check(database);
    // A sound file gives exactly one row, "ok". One row with other text is a single fault, so the
    // count alone would not do.
    if (lines.size() == 1 && lines.front() == "ok") {
      return {Verdict::Ok, subject,
              fmt::format("{} opens (schema version {}) and passes the integrity check", file.string(),
                          database.version())};
    }
    return {Verdict::Problem, subject,
            fmt::format("{} fails the integrity check ({}); {}", file.string(), fmt::join(lines, "; "), RESTORE)};
  } catch (const storage::DatabaseError& e) {
    // Restoring is advised for damage alone; after another database error the file may be intact,
    // and moving it away would lose its history for nothing.
    const bool damaged = e.code() == Code::Corrupt;
    return {Verdict::Problem, subject,
            std::string(e.what()) + "; " +
                (damaged ? RESTORE : "kelvo serve cannot start with it either until that is fixed")};
  } catch (const std::exception& e) {
    // Whatever else is thrown becomes a finding too, as no check may throw.
    return {Verdict::Problem, subject, fmt::format("{} cannot be checked: {}", file.string(), e.what())};
  }
}

}  // namespace kelvo::doctor
