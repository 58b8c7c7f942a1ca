#include "kelvo/core/files/io.h"

#include <unistd.h>

#include <cerrno>

namespace kelvo::core::files {

std::optional<int> read_up_to(int fd, std::size_t limit, std::string& bytes) {
  char buffer[64 * 1024];
  for (std::size_t total = 0; total <= limit;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return std::nullopt;
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
    total += static_cast<std::size_t>(count);
  }
  return std::nullopt;
}

std::optional<int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return std::nullopt;
}

}  // namespace kelvo::core::files
