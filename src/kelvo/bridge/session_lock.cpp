#include "kelvo/bridge/session_lock.h"

#include "kelvo/bridge/program.h"
#include "kelvo/core/files/private_directory.h"

namespace kelvo::bridge {

SessionLock::SessionLock(const std::filesystem::path& kelvo_home) {
  const auto folder = bridge_folder(kelvo_home);
  if (const Status prepared = core::files::prepare_private_directory(folder); !prepared.ok()) {
    problem_ = folder.string() + " " + prepared.message();
    return;
  }
  // Inherited: the Node program exec'd in this process's place keeps the lock.
  lock_.emplace(folder / "lock", true);
  if (!lock_->held()) problem_ = lock_->taken() ? "another bridge works on this home" : lock_->problem();
}

}  // namespace kelvo::bridge
