#pragma once
// Whole reads and writes on a descriptor, retried on EINTR. Both return the
// errno of a failure, or nothing. Neither ever throws (but for memory).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::core::files {

// Appends to `bytes` until end of file or until more than `limit` bytes were
// read (the caller sees that from the size: at most limit + 64 KiB).
std::optional<int> read_up_to(int fd, std::size_t limit, std::string& bytes);

std::optional<int> write_all(int fd, std::string_view bytes);

}  // namespace kelvo::core::files
