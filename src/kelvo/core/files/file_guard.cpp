/*
 * Releases what the guards hold; a negative descriptor or an empty path holds nothing.
 */
#include "kelvo/core/files/file_guard.h"

#include <unistd.h>

namespace kelvo::core::files {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

TempPath::~TempPath() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace kelvo::core::files
