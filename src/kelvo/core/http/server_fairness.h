#pragma once
// Who gives way when the server is full, so that a newcomer (the owner's
// next message) is always read. Internal to the server's own files.
//  - BodyLedger counts the body bytes (the room they take) held by requests
//    not yet answered, as they arrive: a declared length takes nothing. Bytes that would take the
//    total over its limit first make room: the request holding the most
//    unfinished body bytes (its body still arriving) is cut. When that is the
//    request the bytes belong to, they are refused instead. Bodies already
//    whole (with their handlers) are never cut: they leave at their answer.
//    Nor are bodies of up to limit / (2 x connections) bytes (64 KiB for the
//    server's defaults): at most that many connections hold at most half the
//    limit with them, and they are counted without a lock. Called from every
//    I/O thread, for a holder on its own thread.
//  - Roster keeps the connections of one I/O thread in the order in which
//    they give way to a newcomer at the connection cap: one closing after
//    its last answer; the one idle longest (kept alive after an answer); the
//    one whose request (head or body) began to arrive earliest, where a new
//    connection's first request begins at its opening; the one whose answer
//    has waited longest to be read. Never one whose request is with its
//    handler. Touched on its thread only, but for best(), with which the
//    acceptor picks the thread whose first connection gives way first.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "kelvo/core/sync/mutex.h"

namespace kelvo::core::http {

// A request whose body the ledger may cut.
class BodyHolder {
 public:
  // Called from any thread (the ledger's lock held): the holder closes soon
  // on its own thread, without an answer.
  virtual void cut_soon() = 0;

 protected:
  ~BodyHolder() = default;

 private:
  friend class BodyLedger;
  // A small body's bytes, until it is registered with the ledger as one it may cut.
  std::uint64_t small_bytes_ = 0;
  bool registered_ = false;
};

class BodyLedger {
 public:
  BodyLedger(std::uint64_t limit, std::size_t connections)
      : limit_(limit), small_body_(limit / (2 * std::max<std::size_t>(connections, 1))) {}

  enum class Taken { Yes, Refused, Cut };
  // `bytes` more of `holder`'s body arrived: Yes when they are counted,
  // Refused when they do not fit (nothing of it is held any more), Cut when
  // another request's bytes cut this one meanwhile.
  Taken take(BodyHolder& holder, std::uint64_t bytes);
  // Its body is whole: it is no longer cut to make room. False when it was cut.
  bool finish(BodyHolder& holder);
  // Answered, or gone: what it held is free.
  void release(BodyHolder& holder);

 private:
  struct Slot {
    std::uint64_t bytes = 0;
    bool arriving = true;
    bool cut = false;
  };
  const std::uint64_t limit_;
  const std::uint64_t small_body_;
  std::atomic<std::uint64_t> held_{0};
  sync::Mutex mutex_;
  std::unordered_map<BodyHolder*, Slot> registered_ GUARDED_BY(mutex_);
};

class Roster {
 public:
  // The ranks in which connections give way (lower first).
  enum class Rank : std::uint8_t { Closing, Idle, Arriving, Answering };
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t NONE = UINT64_MAX;

  class Member : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    friend class Roster;
    Rank rank_ = Rank::Closing;
    Clock::time_point since_;
  };

  Roster() = default;
  Roster(const Roster&) = delete;
  Roster& operator=(const Roster&) = delete;

  // Puts `member` among `rank`, standing since `since`, in order of age
  // (mostly last: a new connection's opening may come a little after a
  // later one's). One that keeps its rank keeps its place (a request
  // arriving still began when it began).
  void stand(Member& member, Rank rank, Clock::time_point since);
  // Takes it out: its request is with its handler, or it is closed.
  void hold(Member& member);
  // The one that gives way first; nullptr when none may.
  Member* first();
  // The rank and age of first() as one number (lower gives way sooner),
  // NONE when none may. Read from any thread.
  std::uint64_t best() const { return best_.load(std::memory_order_relaxed); }

 private:
  using List = boost::intrusive::list<Member, boost::intrusive::constant_time_size<false>>;
  void publish();

  std::array<List, 4> ranks_;
  std::atomic<std::uint64_t> best_{NONE};
};

}  // namespace kelvo::core::http
