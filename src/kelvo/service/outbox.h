#pragma once
// The service's outgoing channel: the bridge client and a durable outbox in
// kelvo.db (the table outbox), so that no reply, reminder or notice is lost
// when the bridge does not take it. It keeps the promises of
// core/channel/outgoing_channel.h this way:
//
//  - A message goes to the bridge at once when nothing waits for its
//    recipient (the digits of its number). One the bridge did not take
//    (another status than 200, a reset, a time-out, no bridge) is stored
//    and tried again after each of RETRY_DELAYS, the last try RETRY_WINDOW
//    after it was stored; then it is given up: an ERROR, and a note for the
//    owner, who is told with the next message that gets through
//    (owner_notices.h). A message handed over while others wait for that
//    recipient is stored behind them and goes, in order, once they went or
//    were given up; when one is given up, those behind it that have waited
//    RETRY_WINDOW too are given up with it.
//  - Every try of a stored message is marked (committed) before it goes to
//    the bridge and carries "Idempotency-Key: kelvo-<id>"; a message found
//    marked at start may have gone, and is never sent again (a WARNING), nor
//    is one whose try a stop cut short.
//  - start() tries every waiting message at once, then a thread of the
//    outbox's own sleeps on the clock until the next try is due (a new
//    message wakes it). At start, after the bridge took a stored message and
//    after every message sent at once, what the owner is to be told is sent
//    when nothing waits for the owner; it is never stored here: untaken, it
//    stays noted for the next time.
//  - At most OutboxLimits::messages messages and OutboxLimits::bytes of their
//    recipients and texts wait at once. A message beyond either is not kept:
//    an ERROR (at most Throttle::PER_SECOND a second, then a count), and a
//    note for the owner (NotKept).
//  - Sends are one at a time (the bridge sees them in the order handed
//    over); the typing presence goes straight to the bridge, never stored.
//  - A text goes out, and into the outbox, exactly as its OwnerText holds it.
//  - The health store, when one is given, hears of every send the bridge
//    took (delivered) or did not take (Event::FailedDelivery; a send a stop
//    cut short is neither), and of every message given up or not kept
//    (Event::Undelivered).
// Thread safe; never throws from send_message or set_typing (a database
// failure there is an ERROR, and the message NotKept).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "kelvo/core/channel/outgoing_channel.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"
#include "kelvo/health/health_store.h"
#include "kelvo/service/owner_notices.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::service {

struct OutboxLimits {
  static constexpr std::array<std::chrono::seconds, 4> RETRY_DELAYS = {
      std::chrono::seconds(30), std::chrono::minutes(2), std::chrono::minutes(10), std::chrono::minutes(30)};
  // From the message's first try (or its storing behind others) to its last.
  static constexpr std::chrono::seconds RETRY_WINDOW =
      RETRY_DELAYS[0] + RETRY_DELAYS[1] + RETRY_DELAYS[2] + RETRY_DELAYS[3];

  std::size_t messages = 1'000;
  std::size_t bytes = 16u << 20;
};

class Outbox final : public core::channel::OutgoingChannel {
 public:
  // Everything given must outlive the outbox. (Tests give smaller limits.)
  Outbox(core::storage::Database& database, const whatsapp::BridgeClient& bridge, OwnerNotices& notices,
         const core::time::Clock& clock = core::time::system_clock(), OutboxLimits limits = {},
         health::HealthStore* health = nullptr);
  // Stops it.
  ~Outbox() override;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  core::channel::Handed send_message(const std::string& number, const core::channel::OwnerText& text)
      EXCLUDES(sending_, mutex_) override;
  void set_typing(const std::string& number, bool is_typing) override;

  // Settles what the last process left (marked messages are dropped), makes
  // every waiting message due now and starts the thread that tries them.
  void start() EXCLUDES(mutex_);
  // Ends the thread, after the try under way; what waits stays stored.
  // send_message still works (at once, or stored for the next start).
  void stop() EXCLUDES(mutex_);

  // Messages stored and waiting (for the log at start and stop, and tests).
  std::size_t waiting() const;

 private:
  struct Stored;

  void run() EXCLUDES(mutex_);
  bool stopping() EXCLUDES(mutex_);
  void wake() EXCLUDES(mutex_);
  // Tries every stored message that is due, in order, until a stop; whether
  // one was delivered.
  bool try_due() EXCLUDES(sending_, mutex_);
  // One try of a stored message; whether the bridge took it.
  bool try_stored(const Stored& message) REQUIRES(sending_);
  // One exchange with the bridge's /send, told to the health store.
  Status to_bridge(const std::string& recipient, const std::string& text,
                   const std::optional<std::string>& idempotency_key = std::nullopt);
  void lost(std::size_t count);
  void failed(const Stored& message, const Status& why);
  // The rest need sending_ held, so that nothing overtakes what they decide.
  core::channel::Handed store(const std::string& recipient, const std::string& text, int attempts, const Status& why);
  bool waits_for(const std::string& recipient);
  void tell_owner();

  core::storage::Database& database_;
  const whatsapp::BridgeClient& bridge_;
  OwnerNotices& notices_;
  const core::time::Clock& clock_;
  const OutboxLimits limits_;
  health::HealthStore* const health_;
  core::sync::Mutex sending_;  // one exchange with the bridge's /send at a time
  // Stored messages that went, or may have gone, and are still to be
  // removed (a database failure, a cancelled exchange): never tried again.
  std::set<std::int64_t> gone_ GUARDED_BY(sending_);
  core::logging::Throttle full_{"errors about messages a full outbox could not keep", clock_};
  core::sync::Mutex mutex_;
  std::condition_variable wake_;
  bool changed_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace kelvo::service
