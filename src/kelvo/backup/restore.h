#pragma once
// `kelvo restore`: a backup's files back into a home, all of them or none.
//
// First the whole archive is read and checked (archive_check.h) with
// nothing written, and a database of a schema newer than this program's is
// refused. Then the home's locks are taken, kelvo.lock and bridge/lock, so
// no kelvo serve or bridge runs for it meanwhile (one that runs is named,
// and the restore refused). Units of the home (home_contents.h) that the
// backup brings and the home already holds are never replaced without
// `force`; replaced ones (kelvo.db with its -wal, -shm and clean-stop
// marker; the other way of reaching WhatsApp when the backup brings one) are
// kept in replaced-by-restore-TIME/ in the home, never deleted.
//
// The archive is read a second time into a staging folder inside the home
// (every file synced, with its mode's owner bits: 0600, 0700), checked again
// as it is read, and only then are the units renamed into place, each whole.
// Any failure undoes what was moved and removes what was made, so the home
// is left as it was. Run by root on a home of another user, the restored
// files are given to that user.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/backup/manifest.h"
#include "kelvo/core/status/status.h"

namespace kelvo::backup {

struct RestoreSummary {
  Manifest manifest;
  std::vector<std::string> units;              // what was restored
  std::optional<std::filesystem::path> kept;   // where what it replaced now is
  int schema_known = 0;                        // this program's schema version
};

// NotFound: no archive there; Corrupt, InvalidInput, Unsupported: an archive
// that cannot be restored; Busy: a service or bridge runs for the home, or
// the home holds what the backup brings and `force` was not given; IoError.
Result<RestoreSummary> restore_backup(const std::filesystem::path& archive, const std::filesystem::path& home, bool force);

}  // namespace kelvo::backup
