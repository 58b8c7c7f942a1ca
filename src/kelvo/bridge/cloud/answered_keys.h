#pragma once
// The answers /send gave to the Idempotency-Key of each request Kelvo may
// repeat (an answer lost on its way back, a time-out), so that a repeat is
// answered as the first was, and no message is sent twice: for the last
// `max` keys, in memory, the answer when it was 200, else what the failed
// send got out (the ids of the parts of a long text the provider took), so
// that its repeat sends only the rest. A request whose key is under way
// waits for that one's end. Thread safe; never throws but what `send` throws.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvo/bridge/cloud/answer.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::bridge::cloud {

inline constexpr std::size_t MAX_ANSWERED_KEYS = 1000;
inline constexpr std::size_t MAX_IDEMPOTENCY_KEY_BYTES = 200;

class AnsweredKeys {
 public:
  // `taken`: the ids of the parts sent so far; `send` sends the rest and adds theirs.
  using Send = std::function<Answer(std::vector<std::string>& taken)>;

  explicit AnsweredKeys(std::size_t max = MAX_ANSWERED_KEYS) : max_(max) {}

  // The answer `key` was given, or else what `send` answers (kept when 200),
  // handed the parts an earlier try of `key` got out.
  Answer once(const std::string& key, const Send& send);

 private:
  struct Record {
    std::optional<Answer> answer;  // the 200 given
    std::vector<std::string> taken;
  };

  void finish(const std::string& key, const Answer& answer, std::vector<std::string> taken);

  const std::size_t max_;
  core::sync::Mutex mutex_;
  std::condition_variable finished_;
  std::set<std::string> under_way_ GUARDED_BY(mutex_);
  std::map<std::string, Record> records_ GUARDED_BY(mutex_);
  std::deque<std::string> order_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace kelvo::bridge::cloud
