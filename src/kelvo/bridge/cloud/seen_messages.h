#pragma once
// The ids of the messages this bridge took, so that a message Meta delivers
// again (it delivers at least once, and retries) is taken once, across
// restarts too: the newest MAX_SEEN_MESSAGES ids, in a file of one id a line,
// appended and synced as each is added, and rewritten atomically with the
// newest ones when it holds twice that. Thread safe; never throws.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::bridge::cloud {

inline constexpr std::size_t MAX_SEEN_MESSAGES = 10'000;

class SeenMessages {
 public:
  // Reads the file (a missing or unreadable one is an empty list, the latter
  // with a WARNING). `max`: how many ids are kept.
  explicit SeenMessages(std::filesystem::path file, std::size_t max = MAX_SEEN_MESSAGES);

  bool contains(const std::string& id) const;
  // Ok once `id` (one without line breaks) is on disk.
  Status add(const std::string& id);

 private:
  void remember(const std::string& id) REQUIRES(mutex_);
  Status compact() REQUIRES(mutex_);

  const std::filesystem::path file_;
  const std::size_t max_;
  mutable core::sync::Mutex mutex_;
  std::deque<std::string> order_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> ids_ GUARDED_BY(mutex_);
  std::size_t lines_in_file_ GUARDED_BY(mutex_) = 0;
  core::files::UniqueFd log_ GUARDED_BY(mutex_);
};

}  // namespace kelvo::bridge::cloud
