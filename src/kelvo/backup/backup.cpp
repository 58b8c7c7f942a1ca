#include "kelvo/backup/backup.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "kelvo/backup/checksum.h"
#include "kelvo/backup/file_steps.h"
#include "kelvo/backup/home_contents.h"
#include "kelvo/backup/tar_archive.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/version.h"

namespace kelvo::backup {
namespace {

namespace fs = std::filesystem;
namespace files = core::files;

constexpr std::size_t COPY_BLOCK_BYTES = std::size_t{64} << 10;
constexpr int BUSY_TIMEOUT_MS = 5000;

// A new, empty file of mode 0600 beside `near`, named ".kelvo-backup-XXXXXX<suffix>".
Result<fs::path> temporary_beside(const fs::path& near, const std::string& suffix) {
  std::string name = (near.parent_path() / (".kelvo-backup-XXXXXX" + suffix)).string();
  const files::UniqueFd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd.valid()) return io_failure("a temporary file cannot be made in " + near.parent_path().string());
  return fs::path(name);
}

// The database as one commit left it, copied into `copy` (an empty file);
// its schema version once the copy passed its check.
Result<int> copy_database(const fs::path& live, const fs::path& copy) {
  try {
    // Read-write without creating: a read-only connection to a WAL database
    // would leave its -wal and -shm files behind.
    SQLite::Database source(live, SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
    SQLite::Database target(copy, SQLite::OPEN_READWRITE, BUSY_TIMEOUT_MS);
    SQLite::Backup backup(target, source);
    // All pages in one step: one read transaction, which in WAL mode never holds up the service's writes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    while (backup.executeStep(-1) != SQLITE_DONE) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Status::busy(live.string() + " stayed locked by another process for 5 s; try again");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SQLite::Statement check(target, "PRAGMA quick_check(1)");
    if (check.executeStep() && check.getColumn(0).getString() != "ok") {
      return Status::corrupt(live.string() + " is corrupt (" + check.getColumn(0).getString() +
                             "); `kelvo doctor` checks it");
    }
    return target.execAndGet("PRAGMA user_version").getInt();
  } catch (const SQLite::Exception& e) {
    return Status(core::storage::code_of(e), live.string() + " cannot be copied: " + e.what());
  }
}

// The archive as it is being written, and the manifest's entries for it.
class ArchiveBuilder {
 public:
  explicit ArchiveBuilder(int fd) : tar_(fd) {}

  Status add_directory(const std::string& path, const struct stat& info) {
    if (Status added = tar_.add_directory(path, info.st_mode & 0777, info.st_mtime); !added.ok()) return added;
    entries_.push_back({.path = path, .directory = true, .mode = info.st_mode & 0777});
    return {};
  }

  // The file open at `fd` whole: as many bytes as it held when examined,
  // hashed as they pass; a file that then ends early or goes on changed in
  // place while it was read.
  Status add_file(const std::string& path, int fd, const struct stat& info) {
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (Status begun = tar_.begin_file(path, info.st_mode & 0777, size, info.st_mtime); !begun.ok()) return begun;
    Sha256 digest;
    std::string buffer(COPY_BLOCK_BYTES, '\0');
    for (std::uint64_t done = 0; done < size;) {
      const ssize_t count = ::read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - done));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return io_failure(path + " cannot be read");
      if (count == 0) return changed(path);
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
      digest.add(piece);
      if (Status written = tar_.write(piece); !written.ok()) return written;
      done += static_cast<std::uint64_t>(count);
    }
    char more = 0;
    if (::read(fd, &more, 1) > 0) return changed(path);
    entries_.push_back({.path = path, .directory = false, .mode = info.st_mode & 0777, .size = size, .sha256 = digest.hex()});
    bytes_ += size;
    return {};
  }

  // The regular file at `file` (a link followed when `follow`), whole; Ok
  // with nothing added when it is not there. `mode` stands for the file's
  // own when given (the database's copy keeps the database's).
  Status add_file_at(const fs::path& file, const std::string& path, bool follow, std::optional<mode_t> mode = {}) {
    const files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ELOOP) return {};  // gone meanwhile, or a link where links are left out
      return io_failure(file.string() + " cannot be opened");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return io_failure(file.string() + " cannot be examined");
    if (!S_ISREG(info.st_mode)) return follow ? Status::io_error(file.string() + " is not a regular file") : Status();
    if (mode) info.st_mode = S_IFREG | *mode;
    return add_file(path, fd.get(), info);
  }

  // Every folder and wanted regular file under `dir` (the archive's
  // `path`), in name order.
  Status add_tree(const fs::path& dir, const std::string& path, bool top) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    if (error == std::errc::no_such_file_or_directory) return {};
    if (error) return Status::io_error(dir.string() + " cannot be listed: " + error.message());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!bridge_name_wanted(name, top)) continue;
      const fs::path file = dir / name;
      const std::string inner = fmt::format("{}/{}", path, name);
      struct stat info {};
      if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) continue;
        return io_failure(file.string() + " cannot be examined");
      }
      Status added;
      if (S_ISDIR(info.st_mode)) {
        added = add_directory(inner, info);
        if (added.ok()) added = add_tree(file, inner, false);
      } else if (S_ISREG(info.st_mode)) {
        added = add_file_at(file, inner, false);
      }  // sockets, links and the like are no state to restore
      if (!added.ok()) return added;
    }
    return {};
  }

  Status add_manifest(Manifest manifest) {
    manifest.entries = entries_;
    const std::string text = manifest_text(manifest);
    if (Status begun = tar_.begin_file(std::string(MANIFEST_PATH), 0600, text.size(), std::time(nullptr)); !begun.ok()) {
      return begun;
    }
    if (Status written = tar_.write(text); !written.ok()) return written;
    return tar_.finish();
  }

  std::uint64_t bytes() const { return bytes_; }
  const std::vector<ManifestEntry>& entries() const { return entries_; }

 private:
  static Status changed(const std::string& path) {
    return Status::io_error(path + " changed while it was read (written in place, not replaced); run the backup again");
  }

  TarWriter tar_;
  std::vector<ManifestEntry> entries_;
  std::uint64_t bytes_ = 0;
};

// Gives the finished temporary its name, never over a file that appeared meanwhile.
Status name_archive(const fs::path& temporary, const fs::path& archive) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, archive.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return Status::invalid_input(archive.string() + " appeared while the backup was written; it was left alone");
  if (errno != EINVAL && errno != ENOSYS) return io_failure(archive.string() + " cannot be written");
  // A file system without that rename: a second link does the same.
  if (::link(temporary.c_str(), archive.c_str()) != 0) {
    if (errno == EEXIST) return Status::invalid_input(archive.string() + " appeared while the backup was written; it was left alone");
    return io_failure(archive.string() + " cannot be written");
  }
  ::unlink(temporary.c_str());
  return {};
}

}  // namespace

std::string default_archive_name(std::chrono::system_clock::time_point now) {
  return "kelvo-backup-" + time_text(now, "%Y%m%d-%H%M%S", true) + ".tar";
}

fs::path archive_path(const fs::path& given, std::chrono::system_clock::time_point now) {
  std::error_code error;
  if (given.empty()) return fs::absolute(default_archive_name(now), error);
  fs::path absolute = fs::absolute(given, error);
  if (fs::is_directory(absolute, error)) return absolute / default_archive_name(now);
  return absolute;
}

Result<BackupSummary> take_backup(const fs::path& home, const fs::path& archive) {
  struct stat info {};
  if (::lstat(archive.c_str(), &info) == 0) {
    return Status::invalid_input(archive.string() + " already exists; name another file (or a directory for the default name)");
  }
  if (!fs::is_directory(archive.parent_path())) {
    return Status::invalid_input("the directory " + archive.parent_path().string() + " is not there");
  }
  const fs::path database = home / DATABASE_PATH;
  if (::lstat(database.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return Status::not_found(fmt::format("KELVO_HOME {} holds no {}: there is nothing to back up (is KELVO_HOME the "
                                           "one kelvo serve runs with?)",
                                           home.string(), DATABASE_PATH));
    }
    return io_failure(database.string() + " cannot be examined");
  }
  if (!S_ISREG(info.st_mode)) return Status::corrupt(database.string() + " is not a regular file");
  const mode_t database_mode = info.st_mode & 0777;

  // The database's copy and the archive are made beside the archive, so
  // nothing is written in the home.
  auto copy_name = temporary_beside(archive, ".db");
  if (!copy_name.ok()) return copy_name.status();
  const files::TempPath copy(*copy_name);
  const files::TempPath copy_journal(copy_name->string() + "-journal");
  const files::TempPath copy_wal(copy_name->string() + "-wal");
  const files::TempPath copy_shm(copy_name->string() + "-shm");
  const auto schema = copy_database(database, copy.path());
  if (!schema.ok()) return schema.status();

  auto archive_name = temporary_beside(archive, ".tmp");
  if (!archive_name.ok()) return archive_name.status();
  files::TempPath temporary(*archive_name);
  files::UniqueFd fd(::open(temporary.path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return io_failure(temporary.path().string() + " cannot be opened");

  const auto now = std::chrono::system_clock::now();
  Manifest manifest{.kelvo_version = VERSION,
                    .created_at = time_text(now, "%Y-%m-%dT%H:%M:%SZ", false),
                    .home = home.string(),
                    .schema_version = *schema};
  std::uint64_t bytes = 0;
  {
    ArchiveBuilder builder(fd.get());
    Status built = builder.add_file_at(copy.path(), std::string(DATABASE_PATH), false, database_mode);
    if (built.ok()) built = builder.add_file_at(home / SETTINGS_PATH, std::string(SETTINGS_PATH), true);
    if (built.ok()) built = builder.add_file_at(home / TOKEN_PATH, std::string(TOKEN_PATH), true);
    const fs::path bridge = home / BRIDGE_PATH;
    if (built.ok() && ::lstat(bridge.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      built = builder.add_directory(std::string(BRIDGE_PATH), info);
      if (built.ok()) built = builder.add_tree(bridge, std::string(BRIDGE_PATH), true);
    }
    if (built.ok()) built = builder.add_manifest(manifest);
    if (!built.ok()) return built;
    manifest.entries = builder.entries();
    bytes = builder.bytes();
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return io_failure(temporary.path().string() + " cannot be written");
  if (Status named = name_archive(temporary.path(), archive); !named.ok()) return named;
  temporary.keep();
  if (Status synced = sync_directory(archive.parent_path()); !synced.ok()) return synced;
  return BackupSummary{archive, std::move(manifest), bytes};
}

}  // namespace kelvo::backup
