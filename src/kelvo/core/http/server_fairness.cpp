#include "kelvo/core/http/server_fairness.h"

namespace kelvo::core::http {
namespace {

constexpr int RANK_SHIFT = 56;
constexpr std::uint64_t SINCE_MASK = (std::uint64_t{1} << RANK_SHIFT) - 1;

}  // namespace

void Cuttable::stand(Rank rank, Clock::time_point since) {
  // Microseconds of the monotonic clock fit 56 bits for two thousand years.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count();
  const std::uint64_t packed =
      (std::uint64_t{static_cast<std::uint8_t>(rank)} << RANK_SHIFT) | (static_cast<std::uint64_t>(micros) & SINCE_MASK);
  standing_.store(packed, std::memory_order_relaxed);
}

void Cuttable::stand_held() { standing_.store(HELD, std::memory_order_relaxed); }

void Cuttable::cut(std::uint64_t seen) {
  if (!giving_way_.exchange(true)) give_way_soon(seen);
}

BodyLedger::Taken BodyLedger::take(Cuttable& holder, std::uint64_t bytes) {
  sync::Lock lock(mutex_);
  Slot& mine = slots_[&holder];
  if (mine.cut) return Taken::Cut;
  while (held_ + bytes > limit_) {
    auto largest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->first == &holder || !it->second.arriving) continue;
      if (largest == slots_.end() || it->second.bytes > largest->second.bytes) largest = it;
    }
    if (largest == slots_.end() || largest->second.bytes <= mine.bytes + bytes) {
      held_ -= mine.bytes;
      slots_.erase(&holder);
      return Taken::Refused;
    }
    Slot& victim = largest->second;
    held_ -= victim.bytes;
    victim = Slot{0, false, true};
    largest->first->cut(largest->first->standing());
  }
  mine.bytes += bytes;
  held_ += bytes;
  return Taken::Yes;
}

bool BodyLedger::finish(Cuttable& holder) {
  sync::Lock lock(mutex_);
  const auto found = slots_.find(&holder);
  if (found == slots_.end()) return true;  // an empty body: nothing held
  found->second.arriving = false;
  return !found->second.cut;
}

void BodyLedger::release(Cuttable& holder) {
  sync::Lock lock(mutex_);
  const auto found = slots_.find(&holder);
  if (found == slots_.end()) return;
  held_ -= found->second.bytes;
  slots_.erase(found);
}

void ConnectionRoster::join(Cuttable& connection) {
  sync::Lock lock(mutex_);
  members_.insert(&connection);
}

void ConnectionRoster::leave(Cuttable& connection) {
  sync::Lock lock(mutex_);
  members_.erase(&connection);
}

bool ConnectionRoster::make_room() {
  sync::Lock lock(mutex_);
  Cuttable* chosen = nullptr;
  std::uint64_t chosen_standing = Cuttable::HELD;
  for (Cuttable* member : members_) {
    if (member->giving_way()) continue;
    const std::uint64_t standing = member->standing();
    if (standing < chosen_standing) {
      chosen = member;
      chosen_standing = standing;
    }
  }
  if (chosen == nullptr) return false;
  chosen->cut(chosen_standing);
  return true;
}

}  // namespace kelvo::core::http
