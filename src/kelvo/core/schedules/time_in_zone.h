#pragma once
// Wall-clock readings in a zone, as the scheduler's arithmetic makes them: a
// reading keeps the offset it was made with, and after localising a wall
// time that a daylight-saving jump skips that offset is the one before the
// jump, so the reading stands for a moment later in the day. The zone's
// offsets are those of ZoneRules, in every year. Pure; never throws.
#include <date/tz.h>

#include <chrono>
#include <optional>

#include "kelvo/core/schedules/trigger.h"
#include "kelvo/core/schedules/zone_rules.h"

namespace kelvo::core::schedules {

using WallClock = date::local_time<std::chrono::microseconds>;

struct ZonedReading {
  WallClock wall;
  std::chrono::seconds offset{0};

  TimePoint instant() const { return TimePoint{wall.time_since_epoch() - offset}; }
};

// A wall-clock time from its calendar day and time of day.
WallClock wall_clock(date::year_month_day day, int hour, int minute, int second, int microsecond = 0);

// The zone's own reading of a moment (datetime.astimezone). Moments beyond
// about 28,000 years from 1970 are first brought back to that limit.
ZonedReading reading_at(TimePoint instant, const ZoneRules& zone);

// A wall time given without an offset: a skipped time keeps the offset from
// before the jump; a repeated time takes its first reading at or after
// `not_before`, or its first reading when both are earlier. Which side
// carries the daylight-saving flag plays no part.
ZonedReading localize(WallClock wall, const ZoneRules& zone, TimePoint not_before);

// Where the clock went back by `back`, the wall times just before the change
// come again: a moment of that second pass shows the same wall time as the
// moment `back` earlier. Nothing for a moment outside a second pass.
struct SecondPass {
  std::chrono::seconds back;
  TimePoint ends;
};
std::optional<SecondPass> second_pass_at(TimePoint instant, const ZoneRules& zone);

// The moment after the scheduler's normalize(), which passes it through a
// float count of seconds: exact for whole seconds, and for microseconds up to
// about 2255, after which the float may move it by a microsecond.
TimePoint through_float_timestamp(TimePoint instant);

// The span the scheduler's datetime can hold: year 1 to the end of year 9999,
// as a moment and as the zone's wall time. Fire times outside it are dropped.
bool within_datetime_range(TimePoint instant, const ZoneRules& zone);

// Whether the moment's date in the zone is at most LATEST_YEAR.
bool within_latest_year(TimePoint instant, const ZoneRules& zone);

}  // namespace kelvo::core::schedules
