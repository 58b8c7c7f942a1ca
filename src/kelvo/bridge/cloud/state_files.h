#pragma once
// Files of the bridge's state, as the linked-device bridge keeps them:
// folders of mode 0700 (the bridge's own are tightened when loose), files of
// mode 0600, every write atomic (a temporary ".NAME.PID.N.tmp" beside the
// target, written, synced, renamed over it, the folder synced), so a crash
// leaves the old content or the new, never a part. Never throws.
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/text/json.h"

namespace kelvo::bridge::cloud {

// Creates `dir` (and its parents) when missing; gives it mode 0700 when
// group or others may enter it. IoError saying why it cannot be used.
Status ensure_private_folder(const std::filesystem::path& dir);

Status write_atomically(const std::filesystem::path& file, std::string_view bytes);

// Appends `line` (its line break included) to `file` through `log`, which
// is opened (0600, and the folder synced once the name is new) when it is
// not open yet; the line reaches the disk before this returns when `sync`.
// On a failure `log` is closed, so the next append opens the file anew.
Status append_line(core::files::UniqueFd& log, const std::filesystem::path& file, std::string_view line, bool sync);

// A state file that holds one JSON object of at most `limit` bytes.
// NotFound when it is not there; otherwise IoError when it cannot be read,
// InvalidInput when it is no JSON object.
Result<Json> read_json_object(const std::filesystem::path& file, std::size_t limit);

Status sync_folder(const std::filesystem::path& dir);

// Temporary files a killed writer left in `dir`.
void remove_stray_temporaries(const std::filesystem::path& dir);

}  // namespace kelvo::bridge::cloud
