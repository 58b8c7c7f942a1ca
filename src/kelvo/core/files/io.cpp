/*
 * Loops over read and write, since one call may move fewer bytes than asked or be interrupted by a
 * signal. read_whole_file opens the file, checks its type on the open descriptor, reads through
 * read_up_to and judges the limit last.
 */
#include "kelvo/core/files/io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/private_directory.h"

namespace kelvo::core::files {
namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::optional<int> read_up_to(int fd, std::size_t limit, std::string& bytes) {
  char buffer[64 * 1024];
  // A total equal to the limit still reads on, to tell a file of exactly that size from a larger
  // one: with limit 10, a total of 10 goes round again and 11 stops.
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
    // After a short write the rest goes round again: of 10 bytes with 4 taken, 6 remain.
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return std::nullopt;
}

Result<std::string> read_whole_file(const std::filesystem::path& file, std::size_t limit) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return Status::not_found(file.string() + " is not there");
    return Status::io_error(file.string() + " cannot be opened: " + errno_text(errno));
  }
  struct stat info {};
  // Asks about the file already open, so a path renamed or replaced meanwhile cannot change the
  // answer.
  if (::fstat(fd.get(), &info) != 0) return Status::io_error(file.string() + " cannot be examined: " + errno_text(errno));
  if (!S_ISREG(info.st_mode)) {
    return Status::io_error(fmt::format("{} is not a regular file (it is {})", file.string(), file_type_name(info.st_mode)));
  }
  std::string bytes;
  if (const auto error = read_up_to(fd.get(), limit, bytes)) {
    return Status::io_error(file.string() + " cannot be read: " + errno_text(*error));
  }
  if (bytes.size() > limit) return Status::io_error(fmt::format("{} is larger than {} bytes", file.string(), limit));
  return bytes;
}

}  // namespace kelvo::core::files
