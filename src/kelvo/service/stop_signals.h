#pragma once
// SIGINT and SIGTERM for the service: blocked in every thread (block() runs
// before any thread starts, as every thread inherits the mask), and read on
// a thread of its own. The first one calls `first`, the second `second` (the
// owner wants it to stop at once); more are ignored. Never throws.
#include <condition_variable>
#include <functional>
#include <thread>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/sync/mutex.h"

namespace kelvo::service {

class StopSignals {
 public:
  // `name` gets "SIGINT" or "SIGTERM".
  using OnSignal = std::function<void(const char* name)>;

  // Blocks both in the calling thread and every thread it starts after.
  static void block();

  StopSignals(OnSignal first, OnSignal second);
  // Stops reading; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once the first signal came and its callback returned.
  void wait_for_first() EXCLUDES(mutex_);

 private:
  void read() EXCLUDES(mutex_);

  OnSignal first_;
  OnSignal second_;
  core::sync::Mutex mutex_;
  std::condition_variable first_done_;
  bool first_came_ GUARDED_BY(mutex_) = false;
  core::files::UniqueFd signals_;  // signalfd
  core::files::UniqueFd closing_;  // eventfd: the destructor wakes the reader
  std::thread reader_;
};

}  // namespace kelvo::service
