// parse_time and format_time of trigger.h: the scheduler's date-string
// grammar, read code point by code point as its regular expression does:
//   \d{4}-\d{1,2}-\d{1,2}([ T]\d{1,2}:\d{1,2}:\d{1,2}(\.\d{1,6})?(Z|[+-]\d\d:\d\d)?)?$
#include <fmt/format.h>

#include <string>

#include "kelvo/core/schedules/time_in_zone.h"
#include "kelvo/core/schedules/trigger.h"
#include "kelvo/core/schedules/trigger_text.h"

namespace kelvo::core::schedules {
namespace {

using std::chrono::minutes;

// A cursor over the text as code points: number, literal and read_offset read at pos_ and move it
// past what they took, so the calls in read must follow the order of the grammar. An object serves
// one read, and it refers to the caller's string and field name, which must outlive it.
class TimeReader {
 public:
  TimeReader(const std::string& raw, std::string_view field) : raw_(raw), field_(field), text_(code_points(raw)) {}

  TimePoint read(const date::time_zone* zone, TimePoint not_before) {
    const int year = number(4, 4);
    literal('-');
    const int month = number(1, 2);
    literal('-');
    const int day = number(1, 2);
    int hour = 0, minute = 0, second = 0, micro = 0;
    std::optional<minutes> offset;
    // A date alone skips this block and means midnight in the zone, since the time parts stay
    // zero.
    if (!at_pattern_end(text_, pos_)) {
      if (!next_is(' ') && !next_is('T')) fail();
      ++pos_;
      hour = number(1, 2);
      literal(':');
      minute = number(1, 2);
      literal(':');
      second = number(1, 2);
      // The dot is taken only with a digit after it; otherwise it stays unread and the end check
      // below refuses the text.
      if (next_is('.') && pos_ + 1 < text_.size() && digit_value(text_[pos_ + 1]) >= 0) {
        ++pos_;
        const size_t start = pos_;
        micro = static_cast<int>(read_digits(text_, pos_, 6).value);
        // A fraction of a second, so ".5" is half of one (the scheduler reads 5 microseconds).
        for (size_t digits = pos_ - start; digits < 6; ++digits) micro *= 10;
      }
      offset = read_offset();
      if (!at_pattern_end(text_, pos_)) fail();
    }

    const date::year_month_day date{date::year{year}, date::month{static_cast<unsigned>(month)},
                                    date::day{static_cast<unsigned>(day)}};
    // The calendar is checked once the whole pattern has matched, so a misshapen text is not
    // blamed on its month or day. The month goes before the day because date.ok() is false for a
    // bad month too, and would blame the day.
    if (year < 1) fail("there is no year 0");
    if (!date.month().ok()) fail(fmt::format("there is no month {}", month));
    if (!date.ok()) fail(fmt::format("that month has no day {}", day));
    if (hour > 23 || minute > 59 || second > 59) {
      fail(fmt::format("{}:{}:{} is not a time of day", hour, minute, second));
    }
    const WallClock wall = wall_clock(date, hour, minute, second, micro);
    // With an offset the zone and not_before play no part: 10:00 at +02:00 is 08:00 UTC.
    if (offset) return TimePoint{wall.time_since_epoch() - *offset};
    return localize(wall, ZoneRules::of(zone), not_before).instant();
  }

 private:
  [[noreturn]] void fail(const std::string& reason = "") const {
    throw TriggerError(fmt::format("{}: cannot read {} as a time{}", field_, quote_for_error(raw_),
                                   reason.empty() ? "" : " (" + reason + ")"));
  }

  bool next_is(char32_t c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void literal(char32_t c) {
    if (!next_is(c)) fail();
    ++pos_;
  }

  int number(size_t min_digits, size_t max_digits) {
    const DigitRun run = read_digits(text_, pos_, max_digits);
    if (run.length < min_digits) fail();
    return static_cast<int>(run.value);
  }

  // "Z", or "+HH:MM" / "-HH:MM" with exactly two digits each; any whole
  // number of minutes below a day, as the zone library allows.
  std::optional<minutes> read_offset() {
    if (next_is('Z')) {
      ++pos_;
      return minutes{0};
    }
    if (!next_is('+') && !next_is('-')) return std::nullopt;
    const bool ahead = next_is('+');
    ++pos_;
    // A malformed offset leaves text that is not the end: the caller fails.
    const DigitRun hh = read_digits(text_, pos_, 2);
    if (hh.length != 2 || !next_is(':')) return std::nullopt;
    ++pos_;
    const DigitRun mm = read_digits(text_, pos_, 2);
    if (mm.length != 2) return std::nullopt;
    // Minutes are not held to 59: +05:75 is 375 minutes, while +23:60 makes 1440, a full day, and
    // is refused.
    const int64_t total = hh.value * 60 + mm.value;
    if (total >= int64_t{24} * 60) fail("the offset is a day or more");
    return minutes{ahead ? total : -total};
  }

  const std::string& raw_;
  std::string_view field_;
  std::u32string text_;
  size_t pos_ = 0;
};

}  // namespace

TimePoint parse_time(const Json& value, const date::time_zone* zone, std::string_view field, TimePoint not_before) {
  // get_ref needs a value that holds a string, so any other JSON type is turned away first.
  if (!value.is_string()) {
    throw TriggerError(
        fmt::format("{}: expected a text such as '2026-04-18 10:00:00', got {}", field, describe_json(value)));
  }
  return TimeReader(value.get_ref<const std::string&>(), field).read(zone, not_before);
}

std::string format_time(TimePoint time, const date::time_zone* zone) {
  // floor, not a cast, so that a moment before 1970 goes to the earlier second: half a second
  // before the epoch reads 23:59:59 in UTC.
  const auto wall = date::floor<std::chrono::seconds>(reading_at(time, ZoneRules::of(zone)).wall);
  const auto day = date::floor<date::days>(wall);
  const date::year_month_day date{day};
  const date::hh_mm_ss<std::chrono::seconds> clock{wall - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::string duration_text(std::chrono::microseconds delay) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  // Each remainder drops the larger units, and the first unit above zero is shown with the next
  // smaller one: 7985 s gives 2 h 13 min, and the last 5 s are left out.
  const auto days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60, seconds = total % 60;
  if (days > 0) return fmt::format("{} d {} h", days, hours);
  if (hours > 0) return fmt::format("{} h {} min", hours, minutes);
  if (minutes > 0) return fmt::format("{} min {} s", minutes, seconds);
  return fmt::format("{} s", seconds);
}

}  // namespace kelvo::core::schedules
