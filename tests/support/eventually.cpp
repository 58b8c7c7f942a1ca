/*
 * Polls a condition every two milliseconds until a deadline.
 */
#include "support/eventually.h"

#include <thread>

namespace kelvo::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is checked before the deadline, so even a zero limit tries it once.
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kelvo::testing
