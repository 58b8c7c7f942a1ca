#pragma once
// Small steps on the file system that the backup and the restore share.
// None throws but for memory.
#include <chrono>
#include <filesystem>
#include <string>

#include "kelvo/core/status/status.h"

namespace kelvo::backup {

// IoError: `what` and the words of the current errno.
Status io_failure(const std::string& what);

// Puts a folder's entries (new names, renames) on disk.
Status sync_directory(const std::filesystem::path& dir);

// `at` written by strftime's `format`, in local time or UTC.
std::string time_text(std::chrono::system_clock::time_point at, const char* format, bool local);

}  // namespace kelvo::backup
