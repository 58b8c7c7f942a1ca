/*
 * Forwards to the free function and the system calls; the qualified names keep write_all and
 * rename from calling the members themselves without end.
 */
#include "kelvo/core/files/file_writes.h"

#include <unistd.h>

#include <cstdio>

#include "kelvo/core/files/io.h"

namespace kelvo::core::files {

std::optional<int> FileWrites::write_all(int fd, std::string_view bytes) const { return files::write_all(fd, bytes); }
int FileWrites::sync(int fd) const { return ::fsync(fd); }
int FileWrites::rename(const char* from, const char* to) const { return ::rename(from, to); }

const FileWrites& real_file_writes() {
  static const FileWrites writes;
  return writes;
}

}  // namespace kelvo::core::files
