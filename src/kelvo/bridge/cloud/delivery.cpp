#include "kelvo/bridge/cloud/delivery.h"

#include <fmt/format.h>

#include "kelvo/core/logging/log.h"

namespace kelvo::bridge::cloud {

namespace logging = core::logging;

Delivery::Delivery(Spool& spool, const KelvoClient& kelvo, FetchAudio fetch_audio, const core::time::Clock& clock)
    : spool_(spool), kelvo_(kelvo), fetch_audio_(std::move(fetch_audio)), clock_(clock) {}

Delivery::~Delivery() { stop(); }

void Delivery::start() {
  const core::sync::Lock lock(mutex_);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

void Delivery::wake() {
  const core::sync::Lock lock(mutex_);
  woken_ = true;
  changed_.notify_all();
}

void Delivery::stop() {
  {
    const core::sync::Lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool Delivery::sleep(core::time::TimePoint deadline, bool wakeable) {
  core::sync::Lock lock(mutex_);
  while (!stopping_ && !(wakeable && woken_) && clock_.now() < deadline) clock_.wait_until(changed_, lock.native(), deadline);
  woken_ = false;
  return !stopping_;
}

Delivery::Step Delivery::retry_later(const SpoolEntry& entry, const std::string& reason) {
  bool was_failing = false;
  std::chrono::seconds delay{};
  {
    const core::sync::Lock lock(mutex_);
    was_failing = failing_;
    failing_ = true;
    delay = delay_;
  }
  const std::string line = fmt::format("Kelvo cannot take message {} yet ({}); {} waiting, next try in {} s", entry.id,
                                       logging::quoted(reason, logging::QUOTED_BODY), spool_.size(), delay.count());
  if (was_failing) logging::debug(line);
  else logging::warning(line);
  return Step::Retry;
}

Delivery::Step Delivery::deliver(const SpoolEntry& entry) {
  const bool audio = entry.kind == "audio";
  std::string bytes;
  if (audio) {
    auto stored = spool_.audio_of(entry);
    if (stored.code() == Code::NotFound) {
      auto fetched = fetch_audio_(entry);
      if (fetched.code() == Code::Cancelled) return Step::Stopped;
      if (fetched.code() == Code::Unavailable) return retry_later(entry, "its audio cannot be fetched from WhatsApp: " + fetched.status().message());
      if (fetched.ok()) {
        if (Status kept = spool_.store_audio(entry, *fetched); !kept.ok()) {
          logging::warning(fmt::format("Voice note {} is posted without being kept in the spool: {}", entry.id, kept.message()));
        }
        stored = std::move(fetched);
      } else {
        stored = fetched.status();
      }
    }
    if (!stored.ok()) {
      (void)spool_.reject(entry);
      logging::error(fmt::format("Voice note {} from {} cannot be fetched from WhatsApp ({}); kept in the spool's rejected/ folder",
                                 entry.id, entry.sender, stored.status().message()));
      return Step::Done;
    }
    bytes = std::move(stored.value());
  }
  const PostVerdict verdict = audio ? kelvo_.post_audio(entry, bytes) : kelvo_.post_text(entry);
  {
    const core::sync::Lock lock(mutex_);
    if (stopping_ && verdict.outcome != Outcome::Delivered) return Step::Stopped;
  }
  switch (verdict.outcome) {
    case Outcome::Delivered: {
      spool_.remove(entry);
      bool was_failing = false;
      {
        const core::sync::Lock lock(mutex_);
        was_failing = failing_;
        failing_ = false;
        delay_ = RETRY_FIRST;
      }
      if (was_failing) logging::info(fmt::format("Kelvo is answering again; {} message(s) still waiting", spool_.size()));
      logging::debug(fmt::format("Message {} delivered to Kelvo ({})", entry.id, verdict.reason));
      return Step::Done;
    }
    case Outcome::Rejected:
      (void)spool_.reject(entry);
      logging::error(fmt::format("Kelvo refused message {} from {} for good ({}); kept in the spool's rejected/ folder",
                                 entry.id, entry.sender, verdict.reason));
      return Step::Done;
    case Outcome::Retry:
      break;
  }
  return retry_later(entry, verdict.reason);
}

void Delivery::run() noexcept {
  while (true) {
    Step step = Step::Done;
    try {
      const auto entry = spool_.first();
      if (!entry) {
        if (!sleep(clock_.now() + IDLE_LOOK, true)) return;
        continue;
      }
      step = deliver(*entry);
    } catch (const std::exception& e) {
      logging::error(std::string("Delivering to Kelvo failed: ") + e.what());
      step = Step::Retry;
    }
    if (step == Step::Stopped) return;
    if (step == Step::Retry) {
      std::chrono::seconds delay{};
      {
        const core::sync::Lock lock(mutex_);
        delay = delay_;
        delay_ = std::min(delay_ * 2, std::chrono::seconds(RETRY_MAX));
      }
      if (!sleep(clock_.now() + delay, false)) return;
    }
    const core::sync::Lock lock(mutex_);
    if (stopping_) return;
  }
}

}  // namespace kelvo::bridge::cloud
