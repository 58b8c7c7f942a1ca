#include "kelvo/core/time/clock.h"

namespace kelvo::core::time {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  TimePoint deadline) const override {
    // On the realtime clock, so a wall-clock correction moves the wake-up with it.
    wake.wait_until(lock, std::chrono::system_clock::time_point(deadline));
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kelvo::core::time
