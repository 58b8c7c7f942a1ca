/*
 * Queues tasks and runs them on threads that wait on one condition variable, with mutex_ guarding
 * the shared state.
 */
#include "kelvo/service/connection_pool.h"

namespace kelvo::service {

void ConnectionPool::enqueue(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(task));
  // With one idle thread and two waiting tasks, 1 < 2 starts another thread if the limit allows.
  if (idle_ < waiting_.size() && threads_.size() < limit_) {
    threads_.emplace_back([this] { work(); });
  } else {
    changed_.notify_one();
  }
}

void ConnectionPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock, so joining happens without it and a second call finds nothing to
    // join.
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (auto& thread : threads) thread.join();
}

void ConnectionPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (waiting_.empty()) return;  // stopping, and nothing left
    std::function<void()> task = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The server's own handler already answered; a connection's failure ends only that connection.
    }
    lock.lock();
  }
}

}  // namespace kelvo::service
