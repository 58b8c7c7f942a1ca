#pragma once
// An interval trigger: fires every so much elapsed time from its first run,
// so across a daylight-saving change the wall-clock time shifts by the jump.
// The length is built from the parts as Python's timedelta builds it (a
// fraction rounded to the microsecond, half to even), and the next run is
// computed with the scheduler's float arithmetic. Pure; computing a run
// never throws.
#include <chrono>
#include <optional>

#include "kelvo/core/schedules/trigger.h"

namespace kelvo::core::schedules {

class IntervalSchedule {
 public:
  // trigger_args: any of weeks, days, hours, minutes, seconds, JSON numbers
  // that are not negative (null counts as absent); their sum at least
  // SHORTEST_INTERVAL. The first run is `start_date`, or one interval after
  // `anchor`, no later than LATEST_YEAR. Throws TriggerError.
  static IntervalSchedule parse(const Json& args, std::optional<TimePoint> start_date, TimePoint anchor,
                                const ZoneRules& zone);

  // get_next_fire_time of the scheduler; nothing past `end` or beyond year 9999.
  std::optional<TimePoint> next_fire_time(std::optional<TimePoint> previous, TimePoint now,
                                          std::optional<TimePoint> end, const ZoneRules& zone) const;

 private:
  IntervalSchedule() = default;

  std::chrono::microseconds length_{0};  // at most a little over the span of datetimes
  double length_seconds_ = 0;            // the exact length as a float of seconds
  TimePoint first_run_{};
};

}  // namespace kelvo::core::schedules
