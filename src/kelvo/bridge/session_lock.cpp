#include "kelvo/bridge/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kelvo/bridge/program.h"
#include "kelvo/core/files/private_directory.h"

namespace kelvo::bridge {

namespace {

std::optional<pid_t> pid_in(int fd) {
  char text[32] = {};
  const ssize_t read_bytes = pread(fd, text, sizeof(text) - 1, 0);
  if (read_bytes <= 0) return std::nullopt;
  try {
    const long pid = std::stol(std::string(text, static_cast<size_t>(read_bytes)));
    if (pid > 0) return static_cast<pid_t>(pid);
  } catch (const std::exception&) {
    // A holder that had not written its PID yet.
  }
  return std::nullopt;
}

}  // namespace

SessionLock::SessionLock(const std::filesystem::path& kelvo_home) {
  const auto folder = bridge_folder(kelvo_home);
  if (const Status prepared = core::files::prepare_private_directory(folder); !prepared.ok()) {
    problem_ = folder.string() + " " + prepared.message();
    return;
  }
  const auto file = folder / "lock";
  // No O_CLOEXEC: the program exec'd in this process's place keeps the lock.
  core::files::UniqueFd fd(open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    problem_ = file.string() + " cannot be opened: " + std::strerror(errno);
    return;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      holder_ = pid_in(fd.get());
      problem_ = "another bridge works on this home";
    } else {
      problem_ = file.string() + " cannot be locked: " + std::strerror(errno);
    }
    return;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    problem_ = file.string() + " cannot be written: " + std::strerror(errno);
    return;
  }
  fd_ = std::move(fd);
}

}  // namespace kelvo::bridge
