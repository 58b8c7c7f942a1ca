#pragma once
// Files as tests look at them: their bytes and their permission bits.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kelvo::testing {

// "" when the file cannot be read.
std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);
// The mode bits (with set-id and sticky) of the path itself, links not followed.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace kelvo::testing
