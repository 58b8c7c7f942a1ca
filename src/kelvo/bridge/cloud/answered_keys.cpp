#include "kelvo/bridge/cloud/answered_keys.h"

namespace kelvo::bridge::cloud {

Answer AnsweredKeys::once(const std::string& key, const std::function<Answer()>& send) {
  {
    core::sync::Lock lock(mutex_);
    while (under_way_.contains(key)) finished_.wait(lock.native());
    if (const auto found = answers_.find(key); found != answers_.end()) return found->second;
    under_way_.insert(key);
  }
  // The key is released whatever becomes of the send.
  struct Release {
    AnsweredKeys& keys;
    const std::string& key;
    Answer answer{500, ""};
    ~Release() { keys.finish(key, answer); }
  } release{*this, key};
  release.answer = send();
  return release.answer;
}

void AnsweredKeys::finish(const std::string& key, const Answer& answer) {
  const core::sync::Lock lock(mutex_);
  under_way_.erase(key);
  if (answer.status == 200 && answers_.emplace(key, answer).second) {
    order_.push_back(key);
    if (order_.size() > max_) {
      answers_.erase(order_.front());
      order_.pop_front();
    }
  }
  finished_.notify_all();
}

}  // namespace kelvo::bridge::cloud
