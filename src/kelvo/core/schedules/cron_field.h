#pragma once
// One field of a cron trigger, with the scheduler's expressions: "*", "*/n",
// "a", "a-b", "a-b/n", "a/n", comma lists of them, month and weekday names
// (any case, also as ranges), and in the day field "last" and "1st".."5th" or
// "last" followed by a weekday name. A text is read exactly as the scheduler
// reads it, leniency included ("mon-fri/2" is "mon-fri", "last fri of the
// month" is "last fri"). A field's values are kept as a set, so a long list
// costs no more to evaluate than a short one.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvo/core/schedules/time_in_zone.h"
#include "kelvo/core/text/json.h"

namespace kelvo::core::schedules {

enum CronFieldIndex { YearField, MonthField, DayField, WeekField, DayOfWeekField, HourField, MinuteField, SecondField, CronFieldCount };

// Most significant first, as trigger_args names them.
inline constexpr std::array<std::string_view, CronFieldCount> CRON_FIELD_NAMES = {
    "year", "month", "day", "week", "day_of_week", "hour", "minute", "second"};

// What the fields read from a wall-clock time; day_of_week 0 is Monday, week
// is the ISO week.
struct CalendarFields {
  explicit CalendarFields(WallClock wall);

  std::array<int, CronFieldCount> values{};
  int days_in_month = 0;
  int weekday_of_first = 0;  // of the month's first day
};

class CronField {
 public:
  // A whole number or a text expression; throws TriggerError naming
  // "trigger_args.<field>" for anything else or anything out of range.
  static CronField parse(CronFieldIndex index, const Json& value);

  // Week and day of week are not set directly: a search steps days to meet them.
  bool is_real() const { return index_ != WeekField && index_ != DayOfWeekField; }
  int value(const CalendarFields& calendar) const { return calendar.values[index_]; }
  int min() const;
  int max(const CalendarFields& calendar) const;
  // The smallest value allowed at or after the current one, within the
  // field's range at that time (the month's real length for the day).
  std::optional<int> next_value(const CalendarFields& calendar) const;
  bool matches(const CalendarFields& calendar) const { return next_value(calendar) == value(calendar); }
  // Whether every value of the field's range is allowed ("*", "0-23", ...).
  bool takes_every_value() const { return every_value_; }
  // How many values of the field's range a number or a list allows.
  int value_count() const;

 private:
  friend class CronFieldReader;
  explicit CronField(CronFieldIndex index) : index_(index) {}

  void allow(int first, int last, int step);
  std::optional<int> next_listed(int from, int limit) const;
  std::optional<int> next_by_position(const CalendarFields& calendar) const;

  CronFieldIndex index_;
  // Values from min() on, one bit each; empty when every value is allowed.
  std::vector<uint64_t> listed_;
  bool every_value_ = false;
  uint64_t weekday_positions_ = 0;  // bit 7 * position + weekday, position 5 = "last"
  bool last_day_ = false;
};

}  // namespace kelvo::core::schedules
