#pragma once
// How tests wait: for an event (a request a fake received, a line a child
// wrote, a gate a test opens), never for a time to pass. HANG_GUARD only
// ends a wait that would otherwise hang a broken build; it is no deadline a
// loaded machine could miss.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvo::testing {

inline constexpr std::chrono::seconds HANG_GUARD{90};

// Holds whoever calls wait() until the test opens it (or it is destroyed).
// A fake's handler waits on one to stand for a peer that hangs. The
// destructor opens the gate and returns only once every waiter has left
// wait(), so a handler still waking up never touches a destroyed gate.
class Gate {
 public:
  Gate() = default;
  ~Gate() {
    std::unique_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return inside_ == 0; });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns once the gate is open; also counts the waiters, so a test can
  // know that the peer is now hanging (waiters() below).
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiters_;
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    changed_.notify_all();
  }
  // Blocks until `count` calls of wait() have begun.
  bool await_waiters(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, HANG_GUARD, [&] { return waiters_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiters_ = 0;
  int inside_ = 0;  // callers of wait() that have not yet returned
};

}  // namespace kelvo::testing
