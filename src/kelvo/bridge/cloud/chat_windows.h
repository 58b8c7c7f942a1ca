#pragma once
// WhatsApp's 24-hour window, chat by chat: a business may send a free-form
// message only within WINDOW of the user's last message; outside it, only an
// approved template. Each chat also keeps its last incoming message (the one
// a read receipt with typing points at) and whether typing was shown for it.
// Kept in one file (atomic, synced at every change) so a restart forgets
// nothing; at most MAX_CHATS chats, those quiet the longest dropped first.
// Time comes from the Clock handed in. Thread safe; never throws.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kelvo/core/status/status.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::bridge::cloud {

inline constexpr std::chrono::hours WINDOW{24};
inline constexpr std::size_t MAX_CHATS = 1000;

class ChatWindows {
 public:
  // Reads the file; one that cannot be read is logged (WARNING) and every
  // window starts closed. Both must outlive this. `max_chats`: how many are kept.
  ChatWindows(std::filesystem::path file, const core::time::Clock& clock, std::size_t max_chats = MAX_CHATS);

  // A message from `chat` (digits), sent at `sent_at` seconds since the
  // epoch as the provider says (now when it says nothing, and never later
  // than now). An older message than the chat's last changes nothing.
  Status record_incoming(const std::string& chat, const std::string& message_id, std::optional<std::int64_t> sent_at);

  bool is_open(const std::string& chat) const;

  // The chat's last incoming message, unless typing was shown for it already.
  std::optional<std::string> message_for_typing(const std::string& chat) const;
  Status typing_shown(const std::string& chat, const std::string& message_id);

 private:
  struct Chat {
    std::int64_t last_incoming_at = 0;  // seconds since the epoch
    std::string last_message_id;
    std::string typing_shown_for;
  };

  std::int64_t now_seconds() const;
  void load();
  Status save() const REQUIRES(mutex_);

  const std::filesystem::path file_;
  const core::time::Clock& clock_;
  const std::size_t max_chats_;
  mutable core::sync::Mutex mutex_;
  std::map<std::string, Chat> chats_ GUARDED_BY(mutex_);
};

}  // namespace kelvo::bridge::cloud
