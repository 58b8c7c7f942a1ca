/*
 * Keeps the latest incoming message of each chat and tells from it whether the 24-hour window is
 * open. The constructor loads the map from the JSON file; after that questions are answered from
 * memory, and a change rewrites the whole file while the lock is held. message_for_typing() and
 * typing_shown() work as a pair: the first names a message, the second marks it so that it is not
 * named again.
 */
#include "kelvo/bridge/cloud/chat_windows.h"

#include <algorithm>

#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"

namespace kelvo::bridge::cloud {
namespace {

constexpr std::size_t MAX_FILE_BYTES = 4u << 20;

}  // namespace

ChatWindows::ChatWindows(std::filesystem::path file, const core::time::Clock& clock, std::size_t max_chats)
    : file_(std::move(file)), clock_(clock), max_chats_(max_chats) {
  load();
}

std::int64_t ChatWindows::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

void ChatWindows::load() {
  const core::sync::Lock lock(mutex_);
  const auto document = read_json_object(file_, MAX_FILE_BYTES);
  // No file yet is the normal first start, so it passes without a warning.
  if (document.code() == Code::NotFound) return;
  const auto chats = document.ok() ? document->find("chats") : Json::const_iterator();
  if (!document.ok() || chats == document->end() || !chats->is_object()) {
    core::logging::warning(file_.string() + " cannot be read; every chat's 24-hour window starts closed");
    return;
  }
  try {
    for (const auto& [number, record] : chats->items()) {
      // A record that is no object is skipped alone; a field of the wrong kind inside one makes
      // value() throw, and then every chat is dropped.
      if (!record.is_object()) continue;
      Chat chat;
      chat.last_incoming_at = record.value("last_incoming_at", std::int64_t{0});
      chat.last_message_id = record.value("last_message_id", std::string());
      chat.typing_shown_for = record.value("typing_shown_for", std::string());
      chats_[number] = std::move(chat);
    }
  } catch (const std::exception&) {
    chats_.clear();
    core::logging::warning(file_.string() + " holds values of the wrong kind; every chat's 24-hour window starts closed");
  }
}

Status ChatWindows::save() const {
  Json chats = Json::object();
  for (const auto& [number, chat] : chats_) {
    chats[number] = {{"last_incoming_at", chat.last_incoming_at},
                     {"last_message_id", chat.last_message_id},
                     {"typing_shown_for", chat.typing_shown_for}};
  }
  return write_atomically(file_, Json{{"chats", std::move(chats)}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Status ChatWindows::record_incoming(const std::string& chat, const std::string& message_id,
                                    std::optional<std::int64_t> sent_at) {
  const std::int64_t now = now_seconds();
  // Capped at now, or a provider's clock running ahead would hold the window open past 24 hours.
  const std::int64_t at = std::min(sent_at.value_or(now), now);
  const core::sync::Lock lock(mutex_);
  const auto found = chats_.find(chat);
  // An equal time goes through, so of two messages in the same second the one recorded later
  // becomes the last.
  if (found != chats_.end() && found->second.last_incoming_at > at) return {};
  Chat& record = chats_[chat];
  record.last_incoming_at = at;
  record.last_message_id = message_id;
  if (chats_.size() > max_chats_) {
    const auto quietest = std::min_element(chats_.begin(), chats_.end(), [](const auto& a, const auto& b) {
      return a.second.last_incoming_at < b.second.last_incoming_at;
    });
    chats_.erase(quietest);
  }
  return save();
}

bool ChatWindows::is_open(const std::string& chat) const {
  const std::int64_t now = now_seconds();
  const core::sync::Lock lock(mutex_);
  const auto found = chats_.find(chat);
  if (found == chats_.end() || found->second.last_incoming_at == 0) return false;
  // With a last message at 1000 the window ends at 1000 + 86400 = 87400: open at 87399, closed at
  // 87400.
  return now < found->second.last_incoming_at + std::chrono::duration_cast<std::chrono::seconds>(WINDOW).count();
}

std::optional<std::string> ChatWindows::message_for_typing(const std::string& chat) const {
  const core::sync::Lock lock(mutex_);
  const auto found = chats_.find(chat);
  if (found == chats_.end() || found->second.last_message_id.empty() ||
      found->second.typing_shown_for == found->second.last_message_id) {
    return std::nullopt;
  }
  return found->second.last_message_id;
}

Status ChatWindows::typing_shown(const std::string& chat, const std::string& message_id) {
  const core::sync::Lock lock(mutex_);
  const auto found = chats_.find(chat);
  if (found == chats_.end()) return {};
  // Keeps the id typing was shown for, not a flag: if a newer message came meanwhile, the ids
  // differ and message_for_typing() still offers the new one.
  found->second.typing_shown_for = message_id;
  return save();
}

}  // namespace kelvo::bridge::cloud
