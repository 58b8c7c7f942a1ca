#pragma once
// `kelvo backup`: one tar archive of a home (home_contents.h says what it
// holds), written while the service runs and writes.
//
// The database is copied by SQLite's online backup API in one read
// transaction, so the copy is the database as one commit left it, whatever
// the service writes meanwhile; the copy is checked (quick_check) before it
// goes in. Every other file is read once through one descriptor and
// checksummed as it is read: the bridge replaces its files by renaming new
// ones over them, so each file is copied whole, as it was at one moment. A
// file that vanishes before it is read (a spooled message delivered
// meanwhile) is left out; one that changes in place while it is read fails
// the backup. The manifest (manifest.h) comes last.
//
// The archive is written under a temporary name beside its final one (mode
// 0600, synced) and given its name only when whole, never over an existing
// file; a failure leaves nothing behind. Nothing in the home is written but
// by SQLite itself: closing the last connection to the database folds its
// log into the file, as any connection's closing does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvo/backup/manifest.h"
#include "kelvo/core/status/status.h"

namespace kelvo::backup {

struct BackupSummary {
  std::filesystem::path archive;
  Manifest manifest;
  std::uint64_t bytes = 0;  // of the files it holds
};

// "kelvo-backup-YYYYmmdd-HHMMSS.tar" at `now` in the machine's local time.
std::string default_archive_name(std::chrono::system_clock::time_point now);

// Where the archive goes: `given` (the default name inside it when it is a
// directory), or the default name in the current directory.
std::filesystem::path archive_path(const std::filesystem::path& given, std::chrono::system_clock::time_point now);

// Writes the backup of `home` to `archive`. NotFound when the home holds no
// kelvo.db; InvalidInput when `archive` exists or its directory does not;
// Corrupt when the database fails its check; IoError, Busy otherwise.
Result<BackupSummary> take_backup(const std::filesystem::path& home, const std::filesystem::path& archive);

}  // namespace kelvo::backup
