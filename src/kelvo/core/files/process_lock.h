#pragma once
// One process at a time for a piece of the owner's data: an exclusive flock
// on a lock file that also holds the holder's PID. The kernel releases it
// when the holder dies however it dies, so a crash never leaves a stale
// lock. Never throws.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kelvo/core/files/file_guard.h"

namespace kelvo::core::files {

class ProcessLock {
 public:
  // Tries once, without waiting; held() says whether it was taken. With
  // `across_exec`, a program exec'd in this process's place keeps the lock.
  ProcessLock(const std::filesystem::path& file, bool across_exec);

  bool held() const { return fd_.valid(); }
  // Not taken because another process holds it.
  bool taken() const { return taken_; }
  // That process's PID, when it wrote one.
  std::optional<pid_t> holder() const { return holder_; }
  // Why it was not taken, in words: another holder, or a problem with the
  // file ("... cannot be opened: ...").
  const std::string& problem() const { return problem_; }

 private:
  UniqueFd fd_;
  bool taken_ = false;
  std::optional<pid_t> holder_;
  std::string problem_;
};

}  // namespace kelvo::core::files
