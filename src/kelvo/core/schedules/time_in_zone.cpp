/*
 * Converts between moments and a zone's wall-clock readings, and repeats the rounding of Python's
 * datetime. Zone lookups go through ZoneRules at whole seconds, floored, so that a moment before
 * 1970 with a fraction falls in the right second. reading_at is the base of both range checks;
 * localize goes the other way, from wall time to offset. The functions keep no state and need no
 * order of calls.
 */
#include "kelvo/core/schedules/time_in_zone.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kelvo::core::schedules {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Keeps every calendar computation inside the years date::year can hold.
constexpr microseconds SANE_REACH{900'000'000'000'000'000};

constexpr TimePoint FIRST_DATETIME = date::sys_days{date::year{1} / 1 / 1};
constexpr TimePoint LAST_DATETIME = TimePoint{date::sys_days{date::year{10000} / 1 / 1}} - microseconds{1};

std::chrono::seconds offset_at(TimePoint instant, const ZoneRules& zone) {
  return zone.info(date::floor<seconds>(instant)).offset;
}

// Python's int / int: the double nearest to `us` / 10^6, ties to even.
double python_seconds(int64_t us) {
  constexpr int64_t EXACT_IN_DOUBLE = int64_t{1} << 53;
  // An int64 within 2^53 converts exactly, so the division is the one rounding step. Beyond that
  // the conversion would round as well, and the result could miss the nearest double.
  if (us >= -EXACT_IN_DOUBLE && us <= EXACT_IN_DOUBLE) return static_cast<double>(us) / 1e6;
  const bool negative = us < 0;
  const unsigned __int128 magnitude = negative ? -static_cast<__int128>(us) : static_cast<__int128>(us);
  const auto whole = static_cast<uint64_t>(magnitude / 1'000'000);  // at least 2^33 here
  const int shift = 52 - (63 - std::countl_zero(whole));            // 53 significant bits
  const unsigned __int128 scaled = magnitude << shift;
  unsigned __int128 mantissa = scaled / 1'000'000;
  const unsigned __int128 rest = scaled % 1'000'000;
  if (rest > 500'000 || (rest == 500'000 && (mantissa & 1) != 0)) ++mantissa;
  const double value = std::ldexp(static_cast<double>(mantissa), -shift);
  return negative ? -value : value;
}

double round_half_even(double x) {
  double rounded = std::round(x);
  // std::round takes halves away from zero: 2.5 gives 3, the distance is 0.5, and 2 * round(1.25)
  // gives 2.
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

}  // namespace

WallClock wall_clock(date::year_month_day day, int hour, int minute, int second, int microsecond) {
  return WallClock{date::local_days{day}} + std::chrono::hours{hour} + std::chrono::minutes{minute} + seconds{second} +
         microseconds{microsecond};
}

ZonedReading reading_at(TimePoint instant, const ZoneRules& zone) {
  instant = std::clamp(instant, TimePoint{-SANE_REACH}, TimePoint{SANE_REACH});
  const seconds offset = offset_at(instant, zone);
  return {WallClock{instant.time_since_epoch() + offset}, offset};
}

ZonedReading localize(WallClock wall, const ZoneRules& zone, TimePoint not_before) {
  const date::local_info info = zone.info(date::floor<seconds>(wall));
  const ZonedReading first{wall, info.first.offset};
  // A skipped time also returns here, as its first period is the one before the jump. With a jump
  // from 02:00 to 03:00, +1 h to +2 h, 02:30 keeps +1 h and so means 01:30 UTC, which the zone
  // shows as 03:30.
  if (info.result != date::local_info::ambiguous) return first;
  const ZonedReading second{wall, info.second.offset};
  return first.instant() >= not_before || second.instant() < not_before ? first : second;
}

std::optional<SecondPass> second_pass_at(TimePoint instant, const ZoneRules& zone) {
  const date::sys_info period = zone.info(date::floor<seconds>(instant));
  const date::sys_info before = zone.info(period.begin - seconds{1});
  const seconds back = before.offset - period.offset;
  // The pass lasts as long as the clock went back: a one-hour change at 01:00 UTC ends it at 02:00
  // UTC. A forward jump makes back negative and yields nothing.
  const TimePoint ends = TimePoint{period.begin} + back;
  if (back <= seconds{0} || instant >= ends) return std::nullopt;
  return SecondPass{back, ends};
}

// datetime.fromtimestamp(dt.timestamp()): the float is split into whole
// seconds and a microsecond part rounded half to even, as CPython does.
TimePoint through_float_timestamp(TimePoint instant) {
  const double timestamp = python_seconds(instant.time_since_epoch().count());
  double whole = 0;
  double fraction = std::modf(timestamp, &whole) * 1e6;
  fraction = round_half_even(fraction);
  if (fraction >= 1e6) {
    fraction -= 1e6;
    whole += 1.0;
  } else if (fraction < 0) {
    // modf gives both parts the sign of the input, so -0.25 s arrives as 0 and -250000 and leaves
    // as -1 s plus 750000 microseconds.
    fraction += 1e6;
    whole -= 1.0;
  }
  return TimePoint{seconds{static_cast<int64_t>(whole)} + microseconds{static_cast<int64_t>(fraction)}};
}

bool within_datetime_range(TimePoint instant, const ZoneRules& zone) {
  if (instant < FIRST_DATETIME || instant > LAST_DATETIME) return false;
  // A moment inside the span can still read outside it: in a zone ahead of UTC the last hours of
  // year 9999 already belong to year 10000.
  const TimePoint wall{reading_at(instant, zone).wall.time_since_epoch()};
  return wall >= FIRST_DATETIME && wall <= LAST_DATETIME;
}

bool within_latest_year(TimePoint instant, const ZoneRules& zone) {
  return reading_at(instant, zone).wall < WallClock{date::local_days{date::year{LATEST_YEAR + 1} / 1 / 1}};
}

}  // namespace kelvo::core::schedules
