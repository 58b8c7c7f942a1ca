#pragma once
// A cron trigger's pattern and the scheduler's search for its next wall-clock
// match: fields are tried from the most significant, a field that cannot
// match carries into the one above it, and each change of wall time passes
// through the zone as the scheduler's does (a skipped time moves forward; of
// a repeated one, the first reading at or after the start of the search is
// taken). The search stops after LATEST_YEAR, and a pattern that can never
// match again (day 31 in February) is recognised without walking the years.
// Pure; searching never throws.
#include <optional>
#include <vector>

#include "kelvo/core/schedules/cron_field.h"
#include "kelvo/core/schedules/trigger.h"

namespace kelvo::core::schedules {

class CronSchedule {
 public:
  // trigger_args: at least one of the fields (null counts as absent); no
  // other key. Fields after the least significant one given default to their
  // minimum, the others to "*". A second field that allows more than one
  // value is refused: a task fires at most once a minute. Throws TriggerError.
  static CronSchedule parse(const Json& args);

  // The first match at or after `from` (rounded up to a whole second), or
  // nothing once the search passes `end` or the pattern has no further match.
  // Never a moment before `from`.
  std::optional<TimePoint> first_match(TimePoint from, std::optional<TimePoint> end, const ZoneRules& zone) const;

  // Whether the pattern fires in every hour of a matching day, so in both
  // passes of a repeated hour.
  bool takes_every_hour() const { return fields_[HourField].takes_every_value(); }

 private:
  CronSchedule() = default;

  bool carry(ZonedReading& reading, int& field, const ZoneRules& zone) const;
  ZonedReading set_field(const ZonedReading& reading, int field, int value, const ZoneRules& zone,
                         TimePoint not_before) const;
  bool can_match_from(int year) const;

  std::vector<CronField> fields_;  // CRON_FIELD_NAMES order
};

}  // namespace kelvo::core::schedules
