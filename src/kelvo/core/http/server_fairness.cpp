/*
 * Keeps two accounts of who gives way under load: the memory of bodies, and the order of one
 * thread's connections. Small bodies are counted by an atomic alone; larger ones register under a
 * mutex, where one can be cut for another. A roster change publishes its front as a single number.
 */
#include "kelvo/core/http/server_fairness.h"

#include <iterator>
#include <utility>

namespace kelvo::core::http {
namespace {

constexpr int RANK_SHIFT = 56;
constexpr std::uint64_t SINCE_MASK = (std::uint64_t{1} << RANK_SHIFT) - 1;

}  // namespace

BodyLedger::Taken BodyLedger::take(BodyHolder& holder, std::uint64_t bytes) {
  if (!holder.registered_ && holder.small_bytes_ + bytes <= small_body_) {
    // Adds first and checks after, so two threads cannot both take the last room; a failed try is
    // undone below.
    if (held_.fetch_add(bytes) + bytes <= limit_) {
      holder.small_bytes_ += bytes;
      return Taken::Yes;
    }
    held_.fetch_sub(bytes);
  }
  sync::Lock lock(mutex_);
  Slot& mine = registered_[&holder];
  if (!holder.registered_) {
    holder.registered_ = true;
    mine.bytes = std::exchange(holder.small_bytes_, 0);
  }
  if (mine.cut) return Taken::Cut;
  while (held_.load() + bytes > limit_) {
    auto largest = registered_.end();
    for (auto it = registered_.begin(); it != registered_.end(); ++it) {
      if (it->first == &holder || !it->second.arriving) continue;
      if (largest == registered_.end() || it->second.bytes > largest->second.bytes) largest = it;
    }
    // Only a body larger than this one would become is cut. With a limit of 100 and 90 held, a
    // body of 10 asking for 20 more cuts one of 50, but is refused if the largest holds 30.
    if (largest == registered_.end() || largest->second.bytes <= mine.bytes + bytes) {
      held_ -= mine.bytes;
      registered_.erase(&holder);
      holder.registered_ = false;
      return Taken::Refused;
    }
    held_ -= largest->second.bytes;
    // The emptied slot stays until release(), so the owner's next take() or finish() learns of the
    // cut, and its bytes are not subtracted twice.
    largest->second = Slot{0, false, true};
    largest->first->cut_soon();
  }
  mine.bytes += bytes;
  held_ += bytes;
  return Taken::Yes;
}

bool BodyLedger::finish(BodyHolder& holder) {
  if (!holder.registered_) return true;  // a small body is never cut
  sync::Lock lock(mutex_);
  const auto found = registered_.find(&holder);
  if (found == registered_.end()) return true;
  found->second.arriving = false;
  return !found->second.cut;
}

void BodyLedger::release(BodyHolder& holder) {
  if (!holder.registered_) {
    held_ -= std::exchange(holder.small_bytes_, 0);
    return;
  }
  sync::Lock lock(mutex_);
  const auto found = registered_.find(&holder);
  if (found != registered_.end()) {
    held_ -= found->second.bytes;
    registered_.erase(found);
  }
  holder.registered_ = false;
}

void Roster::stand(Member& member, Rank rank, Clock::time_point since) {
  // Within one rank a member keeps its first time and place; a later `since` is ignored.
  if (member.is_linked() && member.rank_ == rank) return;
  member.unlink();
  member.rank_ = rank;
  member.since_ = since;
  List& list = ranks_[static_cast<std::size_t>(rank)];
  auto place = list.end();
  while (place != list.begin() && std::prev(place)->since_ > since) --place;
  list.insert(place, member);
  publish();
}

void Roster::hold(Member& member) {
  if (!member.is_linked()) return;
  member.unlink();
  publish();
}

Roster::Member* Roster::first() {
  for (List& rank : ranks_) {
    if (!rank.empty()) return &rank.front();
  }
  return nullptr;
}

void Roster::publish() {
  const Member* front = first();
  if (front == nullptr) return best_.store(NONE, std::memory_order_relaxed);
  // Microseconds of the monotonic clock fit 56 bits for two thousand years.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(front->since_.time_since_epoch()).count();
  // The rank sits above the time, so comparing two numbers compares rank first, then age.
  best_.store((std::uint64_t{static_cast<std::uint8_t>(front->rank_)} << RANK_SHIFT) |
                  (static_cast<std::uint64_t>(micros) & SINCE_MASK),
              std::memory_order_relaxed);
}

}  // namespace kelvo::core::http
