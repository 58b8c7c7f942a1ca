#pragma once
// When a scheduled task fires: the three trigger kinds of the registry, with
// the semantics of APScheduler 3.x, the timing vocabulary the schedules
// prompt teaches the model (Debian's python3-apscheduler is the tests' oracle).
//
//   "date"     {"run_date": TIME}: once, if run_date lies within the bounds.
//   "interval" any of weeks, days, hours, minutes, seconds (numbers, not
//              negative, not all zero): every so much elapsed time; the first
//              run is one interval after `anchor` unless start_date says
//              otherwise.
//   "cron"     any of year, month, day, week, day_of_week, hour, minute,
//              second (whole numbers or texts such as "mon-fri", "*/15",
//              "last", "2nd fri"): wall-clock times in the zone. Fields after
//              the least significant one given default to their minimum,
//              fields before it to "*"; day_of_week 0 is Monday.
//   start_date and end_date (TIME, absent or null) bound every trigger, both
//   inclusive. A null value in trigger_args counts as absent; a key that is
//   not listed for the type, a boolean, a date trigger without run_date, a
//   cron trigger with no field, or an end_date before start_date is refused.
//
// TIME is a text "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" (also with "T" between
// them, a fraction of a second, "Z" or "+HH:MM"); a time without an offset is
// wall-clock time in the configured zone, with its daylight-saving rules in
// every year (zone_rules.h). A null zone reads as UTC.
//
// Across a daylight-saving change a wall-clock time that does not exist moves
// forward by the jump. One that occurs twice (the repeated hour when clocks go
// back) is taken at its first occurrence from the moment asked on, whichever
// side carries the daylight-saving flag: a cron pattern fires there once, at
// the first occurrence that comes after the task was set, or in both passes
// when its hour field takes every hour; a naive TIME means its first
// occurrence after `anchor` (the moment the timing was set), else its first.
//
// Bounds: a task fires at most once a minute (an interval under
// SHORTEST_INTERVAL, or a cron second field that allows more than one value,
// is refused), and no time after LATEST_YEAR is taken: a TIME after it is
// refused, and a trigger ends there.
//
// Fire times are exact to the microsecond, as the scheduler computes them; a
// cron fire time is never before the moment asked from.
//
// Parsing never throws anything but TriggerError, and never crashes on any
// JSON; computing a fire time never throws and always ends.
#include <date/tz.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/status/status.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::core::schedules {

// Microseconds, as the scheduler that defined these rules counts them.
using TimePoint = time::TimePoint;

inline constexpr int LATEST_YEAR = 2100;
inline constexpr std::chrono::seconds SHORTEST_INTERVAL{60};

class ZoneRules;

// Input the registry cannot use. The text names the field and the reason, e.g.
// "trigger_args.hour: 25 is outside 0-23", "run_date: cannot read 'tomorrow'
// as a time", "trigger_args: the interval is zero".
class TriggerError : public Error {
 public:
  explicit TriggerError(const std::string& message) : Error(Code::InvalidInput, message) {}
};

// Reads TIME (above); `field` names it in the error. A naive repeated wall
// time is its first occurrence at or after `not_before`, else its first.
// Throws TriggerError.
TimePoint parse_time(const Json& value, const date::time_zone* zone, std::string_view field,
                     TimePoint not_before = TimePoint::min());

// "YYYY-MM-DD HH:MM:SS" in `zone`, the fraction of a second dropped.
std::string format_time(TimePoint time, const date::time_zone* zone);
// "2 d 3 h", "2 h 13 min", "12 min 5 s", "40 s" (the fraction of a second dropped).
std::string duration_text(std::chrono::microseconds delay);

class Trigger {
 public:
  // Validates everything: the type, every key and value of `args` (unknown
  // keys included), start_date and end_date. `anchor` is the moment the
  // schedule was set; an interval without start_date counts from it.
  // Throws TriggerError.
  static Trigger parse(std::string_view trigger_type, const Json& args, const Json& start_date, const Json& end_date,
                       const date::time_zone* zone, TimePoint anchor);

  // APScheduler's get_next_fire_time(previous_fire_time, now): the first
  // fire time at or after `now` when nothing fired yet (`previous` empty;
  // a date trigger then gives its run_date even when it has passed), else
  // the one following `previous`. Nothing when the trigger is finished
  // (past end_date, a date trigger that fired, a cron pattern with no
  // further match).
  std::optional<TimePoint> next_fire_time(std::optional<TimePoint> previous, TimePoint now) const;

  // Bounds, as parsed.
  std::optional<TimePoint> start_date() const;
  std::optional<TimePoint> end_date() const;
  // For a date trigger, its run_date.
  std::optional<TimePoint> run_date() const;

 private:
  struct Rule;  // how the kind computes its fire times
  Trigger() = default;

  std::shared_ptr<const Rule> rule_;  // shared by copies: a trigger never changes
  const ZoneRules* zone_ = nullptr;
  TimePoint origin_{};  // from when the task could fire: the anchor, or a later start_date
  std::optional<TimePoint> start_date_;
  std::optional<TimePoint> end_date_;
};

}  // namespace kelvo::core::schedules
