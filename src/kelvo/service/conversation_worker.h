#pragma once
// The single conversation worker: every accepted message becomes one run,
// executed on this worker's own thread one at a time, in arrival order, so
// runs never overlap while the webhooks go on answering. The queue of
// waiting runs is bounded, so a flood cannot exhaust memory: a message that
// finds it full is refused at once, and one that was taken is never dropped
// while the worker runs. Nothing a run throws escapes the thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kelvo::service {

class ConversationWorker {
 public:
  using Run = std::function<void(const std::string& number, const std::string& user_message)>;
  static constexpr std::size_t CAPACITY = 10'000;

  explicit ConversationWorker(Run run, std::size_t capacity = CAPACITY);
  // Stops at once: the run under way finishes, waiting ones are dropped.
  ~ConversationWorker();
  ConversationWorker(const ConversationWorker&) = delete;
  ConversationWorker& operator=(const ConversationWorker&) = delete;

  // Queues one run; false when the queue is full or the worker is stopping.
  bool submit(std::string number, std::string user_message);

  // The runs waiting and the one under way.
  std::size_t pending() const;

  // Takes no more messages and lets the worker finish the run under way and
  // the waiting ones for at most `grace`; returns how many were left undone.
  std::size_t stop(std::chrono::milliseconds grace);

 private:
  void work();

  Run run_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::string>> waiting_;
  bool accepting_ = true;
  bool quit_ = false;    // the worker leaves even with runs waiting
  bool running_ = false; // a run is under way
  std::thread thread_;
};

}  // namespace kelvo::service
