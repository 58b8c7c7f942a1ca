#include "kelvo/core/schedules/cron_schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>

#include "kelvo/core/schedules/trigger_text.h"

namespace kelvo::core::schedules {
namespace {

using std::chrono::seconds;

// A search that runs this long asks whether any match is left at all (most
// end within a few hundred steps); a match that exists is found well within
// the limit (the calendar repeats every 400 years, and a year is at most a
// few thousand steps).
constexpr long STEPS_BEFORE_CHECK = 2'000;
constexpr long STEP_LIMIT = 5'000'000;

constexpr std::array<std::string_view, CronFieldCount> DEFAULTS = {"*", "1", "1", "*", "*", "0", "0", "0"};

WallClock wall_of(const std::array<int, CronFieldCount>& values) {
  const date::year_month_day day{date::year{values[YearField]}, date::month{static_cast<unsigned>(values[MonthField])},
                                 date::day{static_cast<unsigned>(values[DayField])}};
  return wall_clock(day, values[HourField], values[MinuteField], values[SecondField]);
}

}  // namespace

CronSchedule CronSchedule::parse(const Json& args) {
  std::array<const Json*, CronFieldCount> given{};
  for (const auto& [key, value] : args.items()) {
    const auto found = std::find(CRON_FIELD_NAMES.begin(), CRON_FIELD_NAMES.end(), key);
    if (found == CRON_FIELD_NAMES.end()) {
      throw unknown_key(key, "a cron trigger", CRON_FIELD_NAMES);
    }
    if (!value.is_null()) given[static_cast<size_t>(found - CRON_FIELD_NAMES.begin())] = &value;
  }
  const auto last_given = std::find_if(given.rbegin(), given.rend(), [](const Json* v) { return v != nullptr; });
  if (last_given == given.rend()) {
    throw TriggerError(
        fmt::format("trigger_args: a cron trigger needs at least one of {}", fmt::join(CRON_FIELD_NAMES, ", ")));
  }
  const auto least_significant = static_cast<size_t>(given.rend() - last_given - 1);

  CronSchedule schedule;
  for (size_t i = 0; i < CronFieldCount; ++i) {
    const auto index = static_cast<CronFieldIndex>(i);
    const Json fallback = i > least_significant ? Json(DEFAULTS[i]) : Json("*");
    schedule.fields_.push_back(CronField::parse(index, given[i] != nullptr ? *given[i] : fallback));
  }
  if (const int seconds_allowed = schedule.fields_[SecondField].value_count(); seconds_allowed > 1) {
    throw TriggerError(fmt::format(
        "trigger_args.second: {} allows {} seconds of each minute, but a task fires at most once a minute; give one "
        "second (such as 0) or leave it out",
        describe_json(*given[SecondField]), seconds_allowed));
  }
  return schedule;
}

// The scheduler's get_next_fire_time loop for cron, step for step.
std::optional<TimePoint> CronSchedule::first_match(TimePoint from, std::optional<TimePoint> end,
                                                   const ZoneRules& zone) const {
  if (!within_datetime_range(from, ZoneRules::of(nullptr))) {
    if (from > TimePoint{}) return std::nullopt;
    from = date::sys_days{date::year{1} / 1 / 2};  // before 1970 every start gives the same search
  }
  ZonedReading next = reading_at(date::ceil<seconds>(from), zone);
  int field = 0;
  for (long step = 0; field < CronFieldCount; ++step) {
    if (step == STEP_LIMIT) return std::nullopt;
    if (step == STEPS_BEFORE_CHECK && !can_match_from(CalendarFields(next.wall).values[YearField])) return std::nullopt;
    const CalendarFields calendar(next.wall);
    const CronField& current = fields_[static_cast<size_t>(field)];
    const int value = current.value(calendar);
    const std::optional<int> wanted = current.next_value(calendar);
    if (!wanted) {
      --field;
      if (!carry(next, field, zone)) return std::nullopt;
    } else if (*wanted > value) {
      if (current.is_real()) {
        next = set_field(next, field, *wanted, zone, from);
        ++field;
      } else if (!carry(next, field, zone)) {
        return std::nullopt;
      }
    } else {
      ++field;
    }
    if (end && next.instant() > *end) return std::nullopt;
  }
  if (!within_datetime_range(next.instant(), zone) || next.instant() < from) return std::nullopt;
  return next.instant();
}

// _increment_field_value: adds one to `field` (or, at its maximum, to the
// next real field above it), resets every less significant field to its
// minimum, and moves the moment by the wall-clock difference. False once the
// carry passes the year.
bool CronSchedule::carry(ZonedReading& reading, int& field, const ZoneRules& zone) const {
  const CalendarFields calendar(reading.wall);
  std::array<int, CronFieldCount> values{};
  for (int i = 0; i < CronFieldCount;) {
    if (field < 0) return false;
    const CronField& current = fields_[static_cast<size_t>(i)];
    const auto slot = static_cast<size_t>(i);
    if (!current.is_real()) {
      if (i == field) {
        --field;
        --i;
      } else {
        ++i;
      }
    } else if (i < field) {
      values[slot] = current.value(calendar);
      ++i;
    } else if (i > field) {
      values[slot] = current.min();
      ++i;
    } else if (current.value(calendar) == current.max(calendar)) {
      --field;
      --i;
    } else {
      values[slot] = current.value(calendar) + 1;
      ++i;
    }
  }
  const WallClock target = wall_of(values);
  const TimePoint moved = reading.instant() + (target - reading.wall);
  reading = reading_at(through_float_timestamp(moved), zone);
  // Moving by elapsed time walks into the second pass of a repeated hour, as
  // it should; across a jump forward it would overshoot the wall time aimed
  // at (midnight after a spring-forward Sunday lands at 01:00, and the day
  // is lost), so the wall time is localised instead.
  if (reading.wall > target) reading = localize(target, zone, TimePoint::min());
  return true;
}

// _set_field_value: `field` takes `value`, less significant fields their
// minimum, and the wall time is localised again, never before the search start.
ZonedReading CronSchedule::set_field(const ZonedReading& reading, int field, int value, const ZoneRules& zone,
                                     TimePoint not_before) const {
  const CalendarFields calendar(reading.wall);
  std::array<int, CronFieldCount> values{};
  for (int i = 0; i < CronFieldCount; ++i) {
    const CronField& current = fields_[static_cast<size_t>(i)];
    values[static_cast<size_t>(i)] = i < field ? current.value(calendar) : i > field ? current.min() : value;
  }
  return localize(wall_of(values), zone, not_before);
}

// Whether some day of a year from `year` on matches the date fields. The
// Gregorian calendar repeats every 400 years, weekdays and ISO weeks
// included, and the time fields always have a value, so one cycle of days
// tells which years can match.
bool CronSchedule::can_match_from(int year) const {
  std::bitset<400> matching_years;
  for (int cycle_year = 2000; cycle_year < 2400; ++cycle_year) {
    for (unsigned month = 1; month <= 12 && !matching_years.test(static_cast<size_t>(cycle_year % 400)); ++month) {
      const date::local_days first{date::year{cycle_year} / date::month{month} / 1};
      if (!fields_[MonthField].matches(CalendarFields{WallClock{first}})) continue;
      const date::local_days next_month{date::year_month_day{first} + date::months{1}};
      for (date::local_days day = first; day < next_month; day += date::days{1}) {
        const CalendarFields calendar{WallClock{day}};
        if (fields_[DayField].matches(calendar) && fields_[WeekField].matches(calendar) &&
            fields_[DayOfWeekField].matches(calendar)) {
          matching_years.set(static_cast<size_t>(cycle_year % 400));
          break;
        }
      }
    }
  }
  const CronField& years = fields_[YearField];
  for (int candidate = std::max(year, years.min()); candidate <= LATEST_YEAR; ++candidate) {
    if (!matching_years.test(static_cast<size_t>(candidate % 400))) continue;
    if (years.matches(CalendarFields{WallClock{date::local_days{date::year{candidate} / 1 / 1}}})) return true;
  }
  return false;
}

}  // namespace kelvo::core::schedules
