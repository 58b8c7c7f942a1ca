#pragma once
// Whole reads and writes on a descriptor, retried on EINTR: both return the
// errno of a failure, or nothing; and the whole of a small regular file.
// None ever throws (but for memory).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/status/status.h"

namespace kelvo::core::files {

// Appends to `bytes` until end of file or until more than `limit` bytes were
// read (the caller sees that from the size: at most limit + 64 KiB).
std::optional<int> read_up_to(int fd, std::size_t limit, std::string& bytes);

std::optional<int> write_all(int fd, std::string_view bytes);

// The whole of a regular file of at most `limit` bytes, opened without
// blocking (a FIFO is refused, not waited on). NotFound when it is not
// there; IoError when it cannot be read, is not a regular file or is larger.
Result<std::string> read_whole_file(const std::filesystem::path& file, std::size_t limit);

}  // namespace kelvo::core::files
