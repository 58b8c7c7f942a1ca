/*
 * Hands messages from submit to one thread that calls run_ on each in turn. The mutex guards the
 * queue and flags but is released during a run, so submit and pending do not wait for it. Stopping
 * first closes the queue, then waits, then sets quit_ and joins.
 */
#include "kelvo/service/conversation_worker.h"

#include "kelvo/core/logging/log.h"

namespace kelvo::service {

// thread_ is declared last, so the other members exist before work() starts using them.
ConversationWorker::ConversationWorker(Run run, std::size_t capacity)
    : run_(std::move(run)), capacity_(capacity), thread_([this] { work(); }) {}

ConversationWorker::~ConversationWorker() { stop(std::chrono::milliseconds(0)); }

bool ConversationWorker::submit(std::string number, std::string user_message) {
  std::lock_guard lock(mutex_);
  if (!accepting_ || waiting_.size() >= capacity_) return false;
  waiting_.emplace_back(std::move(number), std::move(user_message));
  // stop waits on the same condition, so notify_one could wake it instead of the worker.
  changed_.notify_all();
  return true;
}

std::size_t ConversationWorker::pending() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + (running_ ? 1 : 0);
}

std::size_t ConversationWorker::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  accepting_ = false;
  changed_.wait_for(lock, grace, [this] { return waiting_.empty() && !running_; });
  quit_ = true;
  // Read under the lock that set quit_, so no later run shrinks it; a run under way is not
  // counted.
  const std::size_t left = waiting_.size();
  changed_.notify_all();
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return left;
}

void ConversationWorker::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return quit_ || !waiting_.empty() || !accepting_; });
    if (quit_ || waiting_.empty()) return;  // stopped, or stopping with nothing left
    auto [number, user_message] = std::move(waiting_.front());
    waiting_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      run_(number, user_message);
    } catch (const std::exception& e) {
      core::logging::error(std::string("Conversation run failed: ") + e.what());
    } catch (...) {
      core::logging::error("Conversation run failed: an unexpected failure");
    }
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelvo::service
