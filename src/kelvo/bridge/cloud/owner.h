#pragma once
// The one person this bridge carries: the owner, known by MASTER_NUMBER's
// digits and by the ids WhatsApp gives them (bridge/owner_ids.h). It keeps
// the id WhatsApp last gave the owner as a sender in one file (written
// atomically), so the owner's replies go there, after a restart too; before
// any, to MASTER_NUMBER's digits. Everyone else is a stranger, only counted:
// at most one INFO line a STRANGER_LINE_EVERY says how many messages were
// left out (and the last one's sender), never what they said; what is
// counted when this ends is said then. Thread safe; never throws.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/status/status.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::bridge::cloud {

inline constexpr std::chrono::minutes STRANGER_LINE_EVERY{1};

class Owner {
 public:
  // Reads `file` (cloud/owner.json); one that cannot be read is a WARNING,
  // and an id in it that is not this MASTER_NUMBER's is not used. The
  // clock must outlive this.
  Owner(std::string_view master_number, std::filesystem::path file, const core::time::Clock& clock);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // MASTER_NUMBER's digits: the sender Kelvo is given for the owner.
  const std::string& digits() const { return digits_; }
  // Whether WhatsApp's id `id` (digits) is the owner's.
  bool is_owner(std::string_view id) const;

  // The owner wrote as `id` (one is_owner() took): kept as where replies go.
  // The failure to keep it on disk (it is used all the same until a restart).
  Status wrote_as(const std::string& id);
  // Where the owner's messages go.
  std::string reply_id() const;

  // A message from `sender`, who is not the owner, was left out.
  void stranger_left_out(std::string_view sender);

 private:
  void say_strangers() REQUIRES(mutex_);

  const std::string digits_;
  const std::filesystem::path file_;
  const core::time::Clock& clock_;
  mutable core::sync::Mutex mutex_;
  std::string last_id_ GUARDED_BY(mutex_);
  std::size_t strangers_ GUARDED_BY(mutex_) = 0;  // since the last line
  std::string last_stranger_ GUARDED_BY(mutex_);
  std::optional<core::time::TimePoint> stranger_line_at_ GUARDED_BY(mutex_);
};

}  // namespace kelvo::bridge::cloud
