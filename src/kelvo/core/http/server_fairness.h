#pragma once
// Who gives way when the server is full, so that a newcomer (the owner's
// next message) is always read. Internal to the server's own files; called
// from every I/O thread (and the acceptor's).
//  - BodyLedger counts the body bytes held by requests not yet answered, as
//    they arrive: a declared length takes nothing. Bytes that would take the
//    total over its limit first make room: the request holding the most
//    unfinished body bytes (its body still arriving) is cut. When that is the
//    request the bytes belong to, they are refused instead. Bodies already
//    whole (with their handlers) are never cut: they leave at their answer.
//  - ConnectionRoster keeps the standing of every open connection, so that at
//    the connection cap a newcomer takes the place of, in this order: one
//    closing after its last answer; the one idle longest (kept alive after
//    an answer); the one whose request (head or body) began to arrive
//    earliest, where a new connection's first request begins at its opening;
//    the one whose answer has waited longest to be read. Never one whose
//    request is with its handler: when every connection's is, there is no
//    room.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "kelvo/core/sync/mutex.h"

namespace kelvo::core::http {

// An open connection as the ledger and the roster see it.
class Cuttable {
 public:
  // The ranks in which connections give way at the cap (lower first).
  enum class Rank : std::uint8_t { Closing, Idle, Arriving, Answering };
  using Clock = std::chrono::steady_clock;

  // Publishes the connection's standing: its rank, and since when (the
  // older, the sooner it gives way). Held: it never gives way at the cap.
  void stand(Rank rank, Clock::time_point since);
  void stand_held();
  std::uint64_t standing() const { return standing_.load(std::memory_order_relaxed); }
  // Asks the connection to close, once, from any thread; `seen` is the
  // standing it was chosen at.
  void cut(std::uint64_t seen);
  // True once cut: the connection closes, at the latest after the answer under way.
  bool giving_way() const { return giving_way_.load(std::memory_order_relaxed); }

  static constexpr std::uint64_t HELD = UINT64_MAX;

 protected:
  Cuttable() = default;
  ~Cuttable() = default;
  // Closes on the connection's own thread: at once if it still stands as
  // `seen`, or its request has not reached its handler; else after its answer.
  virtual void give_way_soon(std::uint64_t seen) = 0;

 private:
  std::atomic<std::uint64_t> standing_{HELD};
  std::atomic<bool> giving_way_{false};
};

class BodyLedger {
 public:
  explicit BodyLedger(std::uint64_t limit) : limit_(limit) {}

  enum class Taken { Yes, Refused, Cut };
  // `bytes` more of `holder`'s body arrived: Yes when they are counted,
  // Refused when they do not fit (nothing of it is held any more), Cut when
  // another request's bytes cut this one meanwhile.
  Taken take(Cuttable& holder, std::uint64_t bytes);
  // Its body is whole: it is no longer cut to make room. False when it was cut.
  bool finish(Cuttable& holder);
  // Answered, or gone: what it held is free.
  void release(Cuttable& holder);

 private:
  struct Slot {
    std::uint64_t bytes = 0;
    bool arriving = true;
    bool cut = false;
  };
  const std::uint64_t limit_;
  sync::Mutex mutex_;
  std::uint64_t held_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<Cuttable*, Slot> slots_ GUARDED_BY(mutex_);
};

class ConnectionRoster {
 public:
  void join(Cuttable& connection);
  void leave(Cuttable& connection);  // before the connection is destroyed
  // Cuts the connection that gives way to a newcomer; false when none may.
  bool make_room();

 private:
  sync::Mutex mutex_;
  std::unordered_set<Cuttable*> members_ GUARDED_BY(mutex_);
};

}  // namespace kelvo::core::http
