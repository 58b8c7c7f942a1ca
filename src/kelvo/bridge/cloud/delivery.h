#pragma once
// Carries the spool to Kelvo on a thread of its own, oldest first, one at a
// time, as the linked-device bridge does: an entry leaves the spool only
// once Kelvo answered it with a 2xx; while Kelvo is down or busy the same
// entry is tried again after RETRY_FIRST doubling to RETRY_MAX, so later
// messages never overtake it; one Kelvo refuses for good is set aside
// (rejected/) with an ERROR. A medium's bytes (a voice note's, a
// picture's, a PDF's) are fetched from the provider first, once (they are
// kept beside the entry); a fetch that may work later is retried the same
// way, as is a download whose bytes do not match their digest, up to
// MAX_MISMATCHED_DOWNLOADS; a picture or a PDF over its bound (by the size
// the provider states, or by its bytes, read no further) is marked left out
// in the spool with a WARNING and posted without bytes, so that Kelvo tells
// the owner (a voice note over its bound is dropped); one that cannot be
// fetched is set aside. Waits go by the Clock handed in. Nothing escapes
// the thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "kelvo/bridge/cloud/kelvo_client.h"
#include "kelvo/bridge/cloud/spool.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::bridge::cloud {

inline constexpr std::chrono::seconds RETRY_FIRST{1};
inline constexpr std::chrono::seconds RETRY_MAX{30};
// An idle delivery looks at the spool again this often, woken or not.
inline constexpr std::chrono::hours IDLE_LOOK{1};
inline constexpr int MAX_MISMATCHED_DOWNLOADS = 3;

// The most bytes of an entry's medium that are fetched: a voice note's
// MAX_AUDIO_BYTES, Kelvo's own bounds for pictures and PDFs.
std::size_t max_media_bytes(const SpoolEntry& entry);

class Delivery {
 public:
  // A medium's bytes from the provider, at most `max_bytes`, and the size it
  // states in `stated_size` when it states one (see GraphClient::fetch_medium).
  using FetchMedium = std::function<Result<std::string>(const SpoolEntry&, std::size_t max_bytes,
                                                        std::optional<std::uint64_t>& stated_size)>;

  // All must outlive this. The thread starts with start().
  Delivery(Spool& spool, const KelvoClient& kelvo, FetchMedium fetch_medium, const core::time::Clock& clock);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void start();
  // A new entry waits (while retrying, the retry's own time holds: its
  // sleep is not wakeable).
  void wake();
  // Ends the thread after the exchange under way (cancel the HTTP clients
  // first so that it ends at once); its entry stays for the next start.
  void stop();

 private:
  enum class Step { Done, Retry, Stopped };

  void run() noexcept;
  Step deliver(SpoolEntry entry);
  // The entry's medium in `bytes`, from the spool or the provider (or the
  // entry marked left out, to go without); what becomes of the entry
  // instead when it cannot be had now.
  std::optional<Step> media_for(SpoolEntry& entry, std::string& bytes);
  Step retry_later(const SpoolEntry& entry, const std::string& reason);
  // Sleeps until `deadline` by the clock, or (when `wakeable`) a wake();
  // false once stopping.
  bool sleep(core::time::TimePoint deadline, bool wakeable);

  Spool& spool_;
  const KelvoClient& kelvo_;
  const FetchMedium fetch_medium_;
  const core::time::Clock& clock_;
  core::sync::Mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool woken_ GUARDED_BY(mutex_) = false;
  bool failing_ GUARDED_BY(mutex_) = false;
  std::chrono::seconds delay_ GUARDED_BY(mutex_) = RETRY_FIRST;
  // The delivery thread's own: downloads of one entry whose bytes did not match.
  std::uint64_t mismatched_seq_ = 0;
  int mismatches_ = 0;
  std::thread thread_;
};

}  // namespace kelvo::bridge::cloud
