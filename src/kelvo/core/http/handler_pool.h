#pragma once
// The threads of the server's handlers that may block: a fixed number,
// started with the pool, and a queue of at most `queue_limit` waiting tasks.
// Tasks run in the order given. Nothing a task throws escapes a thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::core::http {

class HandlerPool {
 public:
  HandlerPool(std::size_t threads, std::size_t queue_limit);
  // Lets the tasks under way finish, drops the waiting ones, joins.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // False when the queue is full or the pool is shutting down.
  bool submit(std::function<void()> task);
  // As the destructor; later submits are refused.
  void shutdown();

 private:
  void work();

  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelvo::core::http
