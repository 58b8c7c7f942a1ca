/*
 * Turns weeks, days, hours, minutes and seconds into one length and steps through the runs,
 * repeating the arithmetic of Python's timedelta and datetime. parse validates the numbers, sums
 * them and settles the first run; next_fire_time then adds one length to the previous run, or
 * counts how many lengths bring the first run up to now. Run times are summed in 128 bits and come
 * back to 64 through as_datetime, which also refuses moments outside the datetime range. The
 * length is held twice, as capped integer microseconds for stepping and as float seconds for the
 * division.
 */
#include "kelvo/core/schedules/trigger_interval.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "kelvo/core/schedules/time_in_zone.h"
#include "kelvo/core/schedules/trigger_text.h"

namespace kelvo::core::schedules {
namespace {

using std::chrono::microseconds;

constexpr std::array<std::string_view, 5> PARTS = {"weeks", "days", "hours", "minutes", "seconds"};

// part is an index into PARTS, so the two tables must keep matching positions: part 4 is seconds.
struct Unit {
  size_t part;
  int64_t microseconds;
};
// timedelta adds the parts up from the smallest unit.
constexpr std::array<Unit, 5> SUMMING_ORDER = {
    {{4, 1'000'000}, {3, 60'000'000}, {2, 3'600'000'000}, {1, 86'400'000'000}, {0, 604'800'000'000}}};

constexpr int64_t MICROSECONDS_PER_DAY = 86'400'000'000;
// timedelta's largest value: 999999999 days, 23:59:59.999999.
constexpr __int128 LONGEST_TIMEDELTA =
    static_cast<__int128>(999'999'999) * MICROSECONDS_PER_DAY + MICROSECONDS_PER_DAY - 1;
// Longer than the whole span of datetimes: one such step leaves it.
constexpr int64_t BEYOND_EVERY_DATETIME = 400'000'000'000'000'000;

// Python's timedelta(weeks=..., ..., seconds=...): whole parts exactly, the
// fractions of a microsecond gathered and rounded once, half to even.
// Nothing when the sum is larger than a timedelta holds.
std::optional<__int128> timedelta_microseconds(const std::array<const Json*, 5>& parts) {
  // 128 bits cannot overflow here: the largest addends, 1e20 weeks of 6.048e11 microseconds, are
  // near 6e31 against a limit of about 1.7e38.
  __int128 total = 0;
  double leftover = 0;
  for (const auto& [part, unit] : SUMMING_ORDER) {
    const Json* value = parts[part];
    if (value == nullptr) continue;
    if (value->is_number_unsigned()) {
      total += static_cast<__int128>(value->get<uint64_t>()) * unit;
    } else if (value->is_number_integer()) {
      total += static_cast<__int128>(value->get<int64_t>()) * unit;
    } else {
      const double number = value->get<double>();
      if (number > 1e20) return std::nullopt;  // any such part alone is too long
      double whole = 0;
      const double fraction = std::modf(number, &whole);
      total += static_cast<__int128>(whole) * unit;
      if (fraction == 0.0) continue;
      double whole_microseconds = 0;
      // 1.5 minutes gives 60'000'000 for the whole part and 30'000'000 for the fraction; only what
      // lies below a microsecond goes into leftover.
      leftover += std::modf(static_cast<double>(unit) * fraction, &whole_microseconds);
      total += static_cast<__int128>(whole_microseconds);
    }
  }
  if (leftover != 0.0) {
    double rounded = std::round(leftover);
    if (std::fabs(rounded - leftover) == 0.5) {
      // The tie is settled on the final total, not on leftover alone: with total 3 and leftover
      // 0.5, odd is 1 and rounded becomes 1, giving 4; with total 2 it becomes 0 and 2 stays.
      const double odd = (total & 1) != 0 ? 1.0 : 0.0;
      rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
    }
    total += static_cast<__int128>(rounded);
  }
  if (total > LONGEST_TIMEDELTA) return std::nullopt;
  return total;
}

// The scheduler's timedelta_seconds: whole seconds as an integer, plus the
// microseconds as a float.
double timedelta_seconds(__int128 micros) {
  const auto days = static_cast<int64_t>(micros / MICROSECONDS_PER_DAY);
  const auto rest = static_cast<int64_t>(micros % MICROSECONDS_PER_DAY);
  const int64_t whole_seconds = days * 86'400 + rest / 1'000'000;
  return static_cast<double>(whole_seconds) + static_cast<double>(rest % 1'000'000) / 1000000.0;
}

std::optional<TimePoint> as_datetime(__int128 micros, const ZoneRules& zone) {
  if (micros > INT64_MAX || micros < INT64_MIN) return std::nullopt;
  const TimePoint time{std::chrono::microseconds{static_cast<int64_t>(micros)}};
  if (!within_datetime_range(time, zone)) return std::nullopt;
  return time;
}

}  // namespace

IntervalSchedule IntervalSchedule::parse(const Json& args, std::optional<TimePoint> start_date, TimePoint anchor,
                                         const ZoneRules& zone) {
  std::array<const Json*, 5> parts{};
  for (const auto& item : args.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    const auto found = std::find(PARTS.begin(), PARTS.end(), key);
    if (found == PARTS.end()) {
      throw unknown_key(key, "an interval trigger", PARTS);
    }
    if (value.is_null()) continue;
    const auto fail = [&key](std::string_view reason) {
      throw TriggerError(fmt::format("trigger_args.{}: {}", key, reason));
    };
    if (!value.is_number()) fail(fmt::format("expected a number, got {}", describe_json(value)));
    if (value.is_number_float() && !std::isfinite(value.get<double>())) fail("not a finite number");
    // Unsigned values are let through before get<int64_t>, which would turn one above INT64_MAX
    // negative.
    if (value.is_number_float() ? value.get<double>() < 0 : !value.is_number_unsigned() && value.get<int64_t>() < 0) {
      fail(fmt::format("{} is negative", describe_json(value)));
    }
    parts[static_cast<size_t>(found - PARTS.begin())] = &value;
  }
  const std::optional<__int128> length = timedelta_microseconds(parts);
  if (!length) throw TriggerError("trigger_args: the interval is too long");
  if (*length == 0) throw TriggerError("trigger_args: the interval is zero");
  if (*length < microseconds{SHORTEST_INTERVAL}.count()) {
    throw TriggerError(fmt::format(
        "trigger_args: the interval is {} seconds, but a task fires at most once a minute; the shortest interval is {} "
        "seconds",
        static_cast<double>(*length) / 1e6, SHORTEST_INTERVAL.count()));
  }

  IntervalSchedule schedule;
  // The longest timedelta, about 8.64e22 microseconds, does not fit 64 bits, so the length is
  // capped before the cast; one capped step still leaves the years 1 to 9999.
  schedule.length_ = microseconds{static_cast<int64_t>(std::min<__int128>(*length, BEYOND_EVERY_DATETIME))};
  schedule.length_seconds_ = timedelta_seconds(*length);
  // Trigger::parse has already held start_date to LATEST_YEAR, so only a first run computed from
  // the anchor is checked here.
  if (start_date) {
    schedule.first_run_ = *start_date;
  } else {
    const std::optional<TimePoint> first = as_datetime(anchor.time_since_epoch().count() + *length, zone);
    if (!first || !within_latest_year(*first, zone)) {
      throw TriggerError(fmt::format("trigger_args: the interval is too long: its first run would be after {}",
                                     LATEST_YEAR));
    }
    schedule.first_run_ = *first;
  }
  return schedule;
}

std::optional<TimePoint> IntervalSchedule::next_fire_time(std::optional<TimePoint> previous, TimePoint now,
                                                          std::optional<TimePoint> end,
                                                          const ZoneRules& zone) const {
  __int128 next = first_run_.time_since_epoch().count();
  if (previous) {
    next = static_cast<__int128>(previous->time_since_epoch().count()) + length_.count();
  } else if (now >= first_run_) {
    // Only moments in years 1 to 9999, read in UTC, go on, which keeps the subtraction below
    // inside 64 bits.
    if (!within_datetime_range(now, ZoneRules::of(nullptr))) return std::nullopt;
    const double elapsed = timedelta_seconds((now - first_run_).count());
    // Rounding up picks the run at or after now: with a 90 s interval and 240 s elapsed, 2.67
    // becomes 3 and the run falls at 270 s. now equal to the first run gives 0 and so the first
    // run itself.
    const auto count = static_cast<int64_t>(std::ceil(elapsed / length_seconds_));
    next += static_cast<__int128>(length_.count()) * count;
  }
  if (end && next > end->time_since_epoch().count()) return std::nullopt;
  const std::optional<TimePoint> time = as_datetime(next, zone);
  if (!time) return std::nullopt;
  return through_float_timestamp(*time);
}

}  // namespace kelvo::core::schedules
