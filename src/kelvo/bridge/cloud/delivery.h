#pragma once
// Carries the spool to Kelvo on a thread of its own, oldest first, one at a
// time, as the linked-device bridge does: an entry leaves the spool only
// once Kelvo answered it with a 2xx; while Kelvo is down or busy the same
// entry is tried again after RETRY_FIRST doubling to RETRY_MAX, so later
// messages never overtake it; one Kelvo refuses for good is set aside
// (rejected/) with an ERROR. A voice note's bytes are fetched from the
// provider first, once (they are kept beside the entry); a fetch that may
// work later is retried the same way, one that cannot is set aside. Waits
// go by the Clock handed in. Nothing escapes the thread.
#include <chrono>
#include <condition_variable>
#include <functional>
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

class Delivery {
 public:
  // A voice note's bytes from the provider (see GraphClient::fetch_medium).
  using FetchAudio = std::function<Result<std::string>(const SpoolEntry&)>;

  // All must outlive this. The thread starts with start().
  Delivery(Spool& spool, const KelvoClient& kelvo, FetchAudio fetch_audio, const core::time::Clock& clock);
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
  Step deliver(const SpoolEntry& entry);
  Step retry_later(const SpoolEntry& entry, const std::string& reason);
  // Sleeps until `deadline` by the clock, or (when `wakeable`) a wake();
  // false once stopping.
  bool sleep(core::time::TimePoint deadline, bool wakeable);

  Spool& spool_;
  const KelvoClient& kelvo_;
  const FetchAudio fetch_audio_;
  const core::time::Clock& clock_;
  core::sync::Mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool woken_ GUARDED_BY(mutex_) = false;
  bool failing_ GUARDED_BY(mutex_) = false;
  std::chrono::seconds delay_ GUARDED_BY(mutex_) = RETRY_FIRST;
  std::thread thread_;
};

}  // namespace kelvo::bridge::cloud
