#pragma once
// One bridge process per home: an exclusive flock on $KELVO_HOME/bridge/lock,
// which also holds the holder's PID. The kernel releases it when the holder
// dies however it dies, so a crash never leaves a stale lock. The descriptor
// is inherited across exec, so the Node program started in the holder's
// place keeps the lock. Never throws.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kelvo/core/files/file_guard.h"

namespace kelvo::bridge {

class SessionLock {
 public:
  // Tries once, without waiting. held() says whether it was taken.
  explicit SessionLock(const std::filesystem::path& kelvo_home);

  bool held() const { return fd_.valid(); }
  // Why it was not taken: the running holder's PID, or a problem with the file.
  std::optional<pid_t> holder() const { return holder_; }
  const std::string& problem() const { return problem_; }

 private:
  core::files::UniqueFd fd_;
  std::optional<pid_t> holder_;
  std::string problem_;
};

}  // namespace kelvo::bridge
