/*
 * Moves waiting messages from the spool to Kelvo on one background thread. run() takes the oldest
 * entry and hands it to deliver(), which gets any medium through media_for(), posts the entry and
 * reports a Step: go on, wait and try again, or end. The mutex guards the flags and the delay
 * shared with start(), wake() and stop(); it is not held during downloads or posts, so those calls
 * do not wait for the network. The count of mismatched downloads belongs to the thread alone and
 * needs no lock.
 */
#include "kelvo/bridge/cloud/delivery.h"

#include <fmt/format.h>

#include "kelvo/bridge/cloud/graph_client.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/media/pdf_text.h"
#include "kelvo/core/media/picture.h"
#include "kelvo/routes/endpoints.h"

namespace kelvo::bridge::cloud {

namespace logging = core::logging;

// Any kind other than image or document gets the audio bound, so a new kind of medium needs its
// own line here.
std::size_t max_media_bytes(const SpoolEntry& entry) {
  if (entry.kind == "image") return core::media::MAX_PICTURE_BYTES;
  if (entry.kind == "document") return core::media::MAX_PDF_BYTES;
  return MAX_AUDIO_BYTES;
}

Delivery::Delivery(Spool& spool, const KelvoClient& kelvo, FetchMedium fetch_medium, const core::time::Clock& clock)
    : spool_(spool), kelvo_(kelvo), fetch_medium_(std::move(fetch_medium)), clock_(clock) {}

// The thread uses `this`, so it must be joined before the members go away.
Delivery::~Delivery() { stop(); }

void Delivery::start() {
  const core::sync::Lock lock(mutex_);
  // A second start() does nothing while the thread exists, and after stop() no new thread is made,
  // since stopping_ is never cleared.
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

void Delivery::wake() {
  const core::sync::Lock lock(mutex_);
  // The flag remembers a wake that comes between run() finding the spool empty and its sleep; the
  // notification alone would be lost.
  woken_ = true;
  changed_.notify_all();
}

void Delivery::stop() {
  {
    const core::sync::Lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Joined with the mutex released, because the thread needs it to see stopping_. After an earlier
  // stop() the thread is no longer joinable and this is skipped.
  if (thread_.joinable()) thread_.join();
}

bool Delivery::sleep(core::time::TimePoint deadline, bool wakeable) {
  // The loop tests its conditions again after each wakeup, so a spurious one, or a wake() during a
  // retry wait, does not end the sleep early.
  core::sync::Lock lock(mutex_);
  while (!stopping_ && !(wakeable && woken_) && clock_.now() < deadline) clock_.wait_until(changed_, lock.native(), deadline);
  // Clearing this after a retry wait loses nothing, since run() looks at the spool again before it
  // sleeps idle.
  woken_ = false;
  return !stopping_;
}

// Only reports the failure; run() does the waiting and doubles the delay. The first failure is a
// warning and later ones are debug lines until a delivery succeeds, so a long outage does not fill
// the log.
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

std::optional<Delivery::Step> Delivery::media_for(SpoolEntry& entry, std::string& bytes) {
  // Bytes kept by an earlier attempt are used first, so a failed post does not cost another
  // download.
  auto stored = spool_.media_of(entry);
  if (stored.ok()) {
    bytes = std::move(stored.value());
    return std::nullopt;
  }
  const std::string which = fmt::format("{} {} from {}", entry.what(), entry.id, entry.sender);
  const auto set_aside = [&](const Status& why) {
    (void)spool_.reject(entry);
    logging::error(fmt::format("{} cannot be fetched from WhatsApp ({}); kept in the spool's rejected/ folder", which,
                               why.message()));
    return Step::Done;
  };
  // NotFound means that nothing is kept yet and leads to the download; any other error sets the
  // entry aside.
  if (stored.code() != Code::NotFound) return set_aside(stored.status());
  std::optional<std::uint64_t> stated_size;
  auto fetched = fetch_medium_(entry, max_media_bytes(entry), stated_size);
  if (fetched.ok()) {
    if (Status kept = spool_.store_media(entry, *fetched); !kept.ok()) {
      logging::warning(fmt::format("{} is posted without being kept in the spool: {}", which, kept.message()));
    }
    bytes = std::move(fetched.value());
    return std::nullopt;
  }
  const std::string_view medium = entry.kind == "audio" ? "audio" : entry.kind == "image" ? "picture" : "PDF";
  const std::string not_fetched = fmt::format("its {} cannot be fetched from WhatsApp: {}", medium, fetched.status().message());
  switch (fetched.code()) {
    case Code::Cancelled:
      return Step::Stopped;
    case Code::Unavailable:
      return retry_later(entry, not_fetched);
    case Code::Corrupt:
      // The count belongs to one entry and starts again when the seq changes. With a maximum of 3,
      // the first two mismatches are retried and the third sets the entry aside.
      if (mismatched_seq_ != entry.seq) mismatches_ = 0;
      mismatched_seq_ = entry.seq;
      if (++mismatches_ < MAX_MISMATCHED_DOWNLOADS) return retry_later(entry, not_fetched);
      return set_aside(Status::corrupt(fmt::format("{}, {} times", fetched.status().message(), mismatches_)));
    case Code::LimitReached: {
      if (entry.kind == "audio") {
        spool_.remove(entry);
        logging::warning(fmt::format("{} is not forwarded: {}", which, fetched.status().message()));
        return Step::Done;
      }
      logging::warning(fmt::format("{} is left out: {}; Kelvo is told, to tell the owner", which,
                                   fetched.status().message()));
      // The stated size is passed on only if it explains the refusal. If the provider stated less
      // than the bound but sent more, the size would contradict the reason, so none is given.
      const auto size = stated_size && *stated_size > max_media_bytes(entry) ? stated_size : std::nullopt;
      auto marked = spool_.leave_out(entry, std::string(routes::LEFT_OUT_TOO_LARGE), size);
      if (marked.code() == Code::NotFound) return Step::Done;
      if (marked.ok()) {
        entry = std::move(marked.value());
      } else {
        // Posted all the same; a retry would fetch its size again.
        logging::warning(fmt::format("{} cannot be marked left out in the spool: {}", which, marked.status().message()));
        entry.left_out = routes::LEFT_OUT_TOO_LARGE;
        entry.size = size;
      }
      return std::nullopt;
    }
    default:
      return set_aside(fetched.status());
  }
}

// Takes a copy, because media_for() may replace the entry by its version marked left out.
Delivery::Step Delivery::deliver(SpoolEntry entry) {
  std::string bytes;
  if (entry.carries_media()) {
    if (const auto instead = media_for(entry, bytes)) return *instead;
  }
  const PostVerdict verdict = entry.kind == "text" ? kelvo_.post_text(entry) : kelvo_.post_media(entry, std::move(bytes));
  {
    const core::sync::Lock lock(mutex_);
    // While stopping, a failed post may only be the cancelled exchange, so the entry stays
    // untouched. A delivered one goes on to be removed, or the next start would post it again.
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
        // Only a delivery resets the delay and the failing state; an entry set aside leaves both
        // as they are.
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
      // Treated as a retry so that an error that lasts is met with growing waits, not a busy loop.
      step = Step::Retry;
    }
    if (step == Step::Stopped) return;
    if (step == Step::Retry) {
      std::chrono::seconds delay{};
      {
        const core::sync::Lock lock(mutex_);
        delay = delay_;
        // Doubled after the copy is taken, so the waits run 1, 2, 4, 8, 16, 30 and then stay at 30
        // seconds.
        delay_ = std::min(delay_ * 2, std::chrono::seconds(RETRY_MAX));
      }
      if (!sleep(clock_.now() + delay, false)) return;
    }
    const core::sync::Lock lock(mutex_);
    // Also checked after a finished entry, so stop() does not have to wait for the whole spool to
    // empty.
    if (stopping_) return;
  }
}

}  // namespace kelvo::bridge::cloud
