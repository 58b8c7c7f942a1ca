#pragma once
// The owner's data directory (KELVO_HOME) and the kinds of file found where a
// regular file was expected. Shared by the settings writer and the database.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/status/status.h"

namespace kelvo::core::files {

// Makes sure `dir` can hold the owner's files. A missing one is created with
// mode 0700 (missing parents as `mkdir -p` makes them). An existing one keeps
// its mode whatever it is. Ok, or IoError saying why it cannot be used ("is
// not a directory (it is a regular file)", "cannot be created: ..."). Never throws.
Status prepare_private_directory(const std::filesystem::path& dir);

// When group or others can read or enter `dir`: the warning for the owner,
// naming it and the chmod that would fix it. Nothing for a private directory
// or one that cannot be examined. The commands that own the directory
// (kelvo serve, kelvo onboard) say it once at start.
std::optional<std::string> loose_mode_warning(const std::filesystem::path& dir);

// The path as a shell word, for a command the owner may copy: as it is when
// that is safe, else in single quotes.
std::string shell_word(const std::string& path);

// "a directory", "a FIFO", "a character device", "a block device", "a socket",
// "a symbolic link", "a regular file": the kind of file `mode` (st_mode) describes.
std::string_view file_type_name(mode_t mode);

// Whether two paths name one directory: the same file where both exist, else
// the same path once links and "." and ".." are resolved. Never throws.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kelvo::core::files
