#pragma once
// The texts of the last messages this bridge took from the owner or sent to
// them, by message id (Meta's id of an incoming message, the id Meta gave a
// sent one), so that a reply, which Meta delivers with the quoted message's
// id only, reaches Kelvo with the quoted text. A picture's or document's
// caption is its text. At most MAX_RECENT_TEXTS texts and
// MAX_RECENT_TEXT_BYTES, the oldest forgotten first, each cut at
// MAX_QUOTED_CHARACTERS. Kept across restarts (the messages the owner quotes
// most, Kelvo's reminders, are often older than the last restart) in one file
// of JSON lines {"id", "text"}, 0600: appended as each text comes, rewritten
// atomically with the newest ones when it holds twice the bound. The lines
// are not synced one by one, so keeping a text costs no wait for the disk; a
// crash may forget the last few (a quote of one then comes without its
// text), a torn line is skipped. Thread safe; never throws.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::bridge::cloud {

inline constexpr std::size_t MAX_RECENT_TEXTS = 1000;
inline constexpr std::uint64_t MAX_RECENT_TEXT_BYTES = 16u << 20;
inline constexpr std::size_t MAX_QUOTED_CHARACTERS = 4096;

class RecentTexts {
 public:
  // Reads the file (a missing one is an empty list; one that cannot be
  // read, a WARNING and an empty list). `max`, `max_bytes`: how much is kept.
  explicit RecentTexts(std::filesystem::path file, std::size_t max = MAX_RECENT_TEXTS,
                       std::uint64_t max_bytes = MAX_RECENT_TEXT_BYTES);

  // Keeps `text` for `id` (a newer one replaces it, as the newest); an
  // empty id or text is not kept. A file that cannot be written is a
  // WARNING when it starts failing; the text is kept in memory all the same.
  void keep(const std::string& id, std::string_view text);
  std::optional<std::string> text_of(const std::string& id) const;

 private:
  struct Kept {
    std::string text;
    std::string line;  // as the file holds it
  };

  void remember(const std::string& id, Kept kept) REQUIRES(mutex_);
  Status write(const std::string& line) REQUIRES(mutex_);

  const std::filesystem::path file_;
  const std::size_t max_;
  const std::uint64_t max_bytes_;
  mutable core::sync::Mutex mutex_;
  std::deque<std::string> order_ GUARDED_BY(mutex_);  // oldest first
  std::unordered_map<std::string, Kept> texts_ GUARDED_BY(mutex_);
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;  // of the lines kept
  std::size_t lines_in_file_ GUARDED_BY(mutex_) = 0;
  std::uint64_t bytes_in_file_ GUARDED_BY(mutex_) = 0;
  bool failing_ GUARDED_BY(mutex_) = false;
  core::files::UniqueFd log_ GUARDED_BY(mutex_);
};

}  // namespace kelvo::bridge::cloud
