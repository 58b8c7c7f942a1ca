#pragma once
// A mutex and its lock that clang's thread-safety analysis understands
// (-Wthread-safety): members marked GUARDED_BY(mutex_) may only be touched
// with the lock held, functions marked REQUIRES(mutex_) only called with it,
// and the build says so at compile time. Other compilers see plain
// std::mutex and std::unique_lock. Waiting on a condition variable goes
// through lock.native(), inside the function that holds the lock (a loop
// around wait(), not a predicate lambda, so the analysis sees it).
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELVO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KELVO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KELVO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KELVO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KELVO_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) KELVO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KELVO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KELVO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace kelvo::core::sync {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let a holder step out
// for a while (a run, a write) and come back.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~Lock() RELEASE() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // For condition variables and the clock's waits.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kelvo::core::sync
