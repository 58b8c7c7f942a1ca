#pragma once
// The single conversation worker: it takes the inbox's messages one at a
// time, in arrival order, and runs each on a thread of its own, so runs never
// overlap while the webhooks go on answering. A message leaves the inbox
// only once its run ended. Nothing a run throws escapes the thread; a
// database that refuses to hand out the next message is tried again after
// RETRY_AFTER_FAILURE.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"
#include "kelvo/service/inbox.h"

namespace kelvo::service {

class ConversationWorker {
 public:
  using Run = std::function<void(const TakenMessage& message)>;
  static constexpr std::chrono::seconds RETRY_AFTER_FAILURE{5};

  // Starts taking at once. The inbox and the clock must outlive the worker.
  ConversationWorker(Inbox& inbox, Run run, const core::time::Clock& clock = core::time::system_clock());
  // Closes the inbox and waits for the run under way, however long it takes.
  ~ConversationWorker();
  ConversationWorker(const ConversationWorker&) = delete;
  ConversationWorker& operator=(const ConversationWorker&) = delete;

  // The message whose run is under way, if one is.
  std::optional<TakenMessage> running() const EXCLUDES(mutex_);

  // Takes no more messages (the inbox keeps them) and waits until the run
  // under way has ended or `deadline` (on the worker's clock) has come, or
  // interrupt() was called. True when no run is under way any more.
  bool stop(core::time::TimePoint deadline) EXCLUDES(mutex_);
  // Ends a stop() that waits, at once.
  void interrupt() EXCLUDES(mutex_);
  // The run under way is being cut short (what it waits on is cancelled):
  // its message stays marked as begun, so the next start tells the owner
  // instead of counting it as answered.
  void abandon_running() EXCLUDES(mutex_);

 private:
  void work();
  void run_one(const TakenMessage& message);

  Inbox& inbox_;
  Run run_;
  const core::time::Clock& clock_;
  mutable core::sync::Mutex mutex_;
  std::condition_variable changed_;
  std::optional<TakenMessage> running_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool interrupted_ GUARDED_BY(mutex_) = false;
  bool abandoned_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: it starts once everything above is set
};

}  // namespace kelvo::service
