/*
 * Turns a failed system call into a Status that names the step and errno's reason, makes a
 * folder's entries durable by syncing a descriptor of the folder itself, and formats times.
 */
#include "kelvo/backup/file_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kelvo/core/files/file_guard.h"

namespace kelvo::backup {

Status io_failure(const std::string& what) { return Status::io_error(what + ": " + std::strerror(errno)); }

Status sync_directory(const std::filesystem::path& dir) {
  const core::files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return io_failure(dir.string() + " cannot be synced");
  return {};
}

std::string time_text(std::chrono::system_clock::time_point at, const char* format, bool local) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  if (local) {
    localtime_r(&seconds, &parts);
  } else {
    gmtime_r(&seconds, &parts);
  }
  char text[64];
  // strftime returns 0 when the text does not fit in the 64 bytes, so an overlong result comes out
  // as an empty string.
  return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

}  // namespace kelvo::backup
