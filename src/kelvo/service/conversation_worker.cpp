#include "kelvo/service/conversation_worker.h"

#include <utility>

#include "kelvo/core/logging/log.h"

namespace kelvo::service {

namespace logging = core::logging;
namespace sync = core::sync;

ConversationWorker::ConversationWorker(Inbox& inbox, Run run, const core::time::Clock& clock)
    : inbox_(inbox), run_(std::move(run)), clock_(clock), thread_([this] { work(); }) {}

ConversationWorker::~ConversationWorker() {
  {
    sync::Lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  inbox_.close();
  if (thread_.joinable()) thread_.join();
}

std::optional<TakenMessage> ConversationWorker::running() const {
  sync::Lock lock(mutex_);
  return running_;
}

bool ConversationWorker::stop(core::time::TimePoint deadline) {
  inbox_.close();
  sync::Lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  while (running_ && !interrupted_ && clock_.now() < deadline) clock_.wait_until(changed_, lock.native(), deadline);
  return !running_;
}

void ConversationWorker::interrupt() {
  sync::Lock lock(mutex_);
  interrupted_ = true;
  changed_.notify_all();
}

void ConversationWorker::abandon_running() {
  sync::Lock lock(mutex_);
  abandoned_ = running_.has_value();
}

void ConversationWorker::work() {
  while (true) {
    std::optional<TakenMessage> message;
    try {
      message = inbox_.take();
    } catch (const std::exception& e) {
      logging::error(std::string("The next message cannot be taken from the inbox: ") + e.what());
      sync::Lock lock(mutex_);
      const auto retry_at = clock_.now() + RETRY_AFTER_FAILURE;
      while (!stopping_ && clock_.now() < retry_at) clock_.wait_until(changed_, lock.native(), retry_at);
      if (stopping_) return;
      continue;
    }
    if (!message) return;  // closed
    run_one(*message);
  }
}

void ConversationWorker::run_one(const TakenMessage& message) {
  {
    sync::Lock lock(mutex_);
    running_ = message;
  }
  try {
    run_(message);
  } catch (const std::exception& e) {
    logging::error(std::string("Conversation run failed: ") + e.what());
  } catch (...) {
    logging::error("Conversation run failed: an unexpected failure");
  }
  bool abandoned = false;
  {
    sync::Lock lock(mutex_);
    abandoned = std::exchange(abandoned_, false);
  }
  try {
    if (abandoned) {
      logging::warning("The run of the message received as number " + std::to_string(message.id) +
                       " was cut short; it stays in the inbox as such, and the owner is told at the next start");
    } else {
      inbox_.finish(message);
    }
  } catch (const std::exception& e) {
    // Left marked as running: the next start reports it as cut short, never runs it twice.
    logging::error(std::string("A finished message cannot be taken out of the inbox: ") + e.what());
  }
  sync::Lock lock(mutex_);
  running_.reset();
  changed_.notify_all();
}

}  // namespace kelvo::service
