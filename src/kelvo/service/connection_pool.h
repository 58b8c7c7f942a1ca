#pragma once
// The web server's threads: one serves one connection for its kept-alive
// life, so there must be room for a bridge, a console and a benchmark
// client at once. Threads start as connections arrive, up to `limit`, so
// none are created before the first answer; beyond the limit, connections
// wait their turn. Nothing a task throws escapes a thread.
#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::service {

class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t limit) : limit_(limit) {}
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> task) override;
  // Finishes the tasks under way and waiting, then joins every thread.
  void shutdown() override;

 private:
  void work();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kelvo::service
