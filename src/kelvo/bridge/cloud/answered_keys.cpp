/*
 * Runs one send per key at a time and gives its kept result to repeats. once() claims the key
 * under the lock and sends with the lock released; finish() then stores the outcome and wakes
 * those waiting.
 */
#include "kelvo/bridge/cloud/answered_keys.h"


namespace kelvo::bridge::cloud {

Answer AnsweredKeys::once(const std::string& key, const Send& send) {
  std::vector<std::string> taken;
  {
    core::sync::Lock lock(mutex_);
    while (under_way_.contains(key)) finished_.wait(lock.native());
    if (const auto found = records_.find(key); found != records_.end()) {
      if (found->second.answer) return *found->second.answer;
      taken = found->second.taken;
    }
    under_way_.insert(key);
  }
  // The key is released whatever becomes of the send.
  struct Release {
    AnsweredKeys& keys;
    const std::string& key;
    std::vector<std::string>& taken;
    // Stands when send throws: the parts taken are still kept, and the exception goes on to the
    // caller.
    Answer answer{500, ""};
    ~Release() { keys.finish(key, answer, std::move(taken)); }
  } release{*this, key, taken};
  release.answer = send(taken);
  return release.answer;
}

void AnsweredKeys::finish(const std::string& key, const Answer& answer, std::vector<std::string> taken) {
  const core::sync::Lock lock(mutex_);
  under_way_.erase(key);
  if (answer.status == 200 || !taken.empty()) {
    const auto [record, added] = records_.try_emplace(key);
    record->second = {answer.status == 200 ? std::optional<Answer>(answer) : std::nullopt, std::move(taken)};
    // Only a new key is queued, so order_ and records_ hold the same keys.
    if (added) order_.push_back(key);
    if (order_.size() > max_) {
      records_.erase(order_.front());
      order_.pop_front();
    }
  }
  finished_.notify_all();
}

}  // namespace kelvo::bridge::cloud
