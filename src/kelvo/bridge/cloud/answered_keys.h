#pragma once
// The answers /send gave to the Idempotency-Key of each request Kelvo may
// repeat (an answer lost on its way back, a time-out), so that a repeat is
// answered as the first was, and the message is never sent twice: the
// last `max` keys answered 200 are kept, with their answers, in memory. A
// request whose key is under way waits for that one's end; a key whose
// send failed is tried again by its repeat. Thread safe; never throws but
// what `send` throws.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "kelvo/bridge/cloud/answer.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::bridge::cloud {

inline constexpr std::size_t MAX_ANSWERED_KEYS = 1000;
inline constexpr std::size_t MAX_IDEMPOTENCY_KEY_BYTES = 200;

class AnsweredKeys {
 public:
  explicit AnsweredKeys(std::size_t max = MAX_ANSWERED_KEYS) : max_(max) {}

  // The answer `key` was given, or else what `send` answers (kept when 200).
  Answer once(const std::string& key, const std::function<Answer()>& send);

 private:
  void finish(const std::string& key, const Answer& answer);

  const std::size_t max_;
  core::sync::Mutex mutex_;
  std::condition_variable finished_;
  std::set<std::string> under_way_ GUARDED_BY(mutex_);
  std::map<std::string, Answer> answers_ GUARDED_BY(mutex_);
  std::deque<std::string> order_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace kelvo::bridge::cloud
