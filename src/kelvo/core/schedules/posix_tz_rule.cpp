/*
 * Reads a POSIX time zone string that has a daylight-saving part and tells which offset and name
 * apply at a UTC instant. The parser goes through the text once and gives a rule only if all of it
 * was understood. A lookup turns the two yearly changes into UTC instants for three neighbouring
 * years, sorts them and takes the pair around the instant. Offsets are kept as seconds east of
 * UTC, the opposite of the sign in the text.
 */
#include "kelvo/core/schedules/posix_tz_rule.h"

#include <algorithm>
#include <array>

namespace kelvo::core::schedules {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Reads the string left to right; any mistake leaves `ok` false.
class Reader {
 public:
  // The text is viewed, not copied, so it must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == text_.size(); }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool skip(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }

  // "EST" or "<-03>": at least three characters.
  std::string name() {
    // The brackets are not part of the name: "<-03>" gives "-03". They allow digits and signs,
    // which would end a plain name.
    std::string name;
    if (skip('<')) {
      while (!at_end() && !next_is('>')) name += text_[pos_++];
      if (!skip('>')) ok_ = false;
    } else {
      while (!at_end() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) name += text_[pos_++];
    }
    if (name.size() < 3) ok_ = false;
    return name;
  }

  // [+-]h[h[h]][:mm[:ss]], hours up to 167.
  seconds signed_time() {
    // The sign is set aside and applied to the whole sum, so "-3:30" is minus 12600 seconds, not
    // minus three hours plus thirty minutes.
    const bool negative = next_is('-');
    if (next_is('-') || next_is('+')) ++pos_;
    seconds total = hours{number(1, 3, 167)};
    if (skip(':')) {
      total += minutes{number(2, 2, 59)};
      if (skip(':')) total += seconds{number(2, 2, 59)};
    }
    return negative ? -total : total;
  }

  // Stops after max_digits and leaves further digits unread. A bad number is still returned, with
  // only `ok_` cleared, so callers have to check ok() before they use it.
  int number(size_t min_digits, size_t max_digits, int limit) {
    int value = 0;
    size_t digits = 0;
    while (digits < max_digits && !at_end() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    if (digits < min_digits || value > limit) ok_ = false;
    return value;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

date::local_seconds PosixTzRule::Change::in(date::year year) const {
  date::local_days date_of_change;
  switch (kind) {
    case Kind::JulianNoLeap:
      // Day 60 is March 1st in every year: February 29th is never counted.
      date_of_change = date::local_days{year / 1 / 1} + date::days{day - 1};
      // January 1st plus 59 days is February 29th in a leap year, so days from 60 on move one
      // further.
      if (year.is_leap() && day >= 60) date_of_change += date::days{1};
      break;
    case Kind::ZeroBasedDay:
      // Day 0 is January 1st and leap days count: day 59 is February 29th in a leap year, March
      // 1st in others.
      date_of_change = date::local_days{year / 1 / 1} + date::days{day};
      break;
    case Kind::MonthWeekDay: {
      const date::weekday weekday{static_cast<unsigned>(day)};
      const date::month month_of_year{static_cast<unsigned>(month)};
      // Week 5 means the last such weekday, which may be the fourth; asking for a fifth one would
      // give an invalid date in those months.
      date_of_change = week == 5 ? date::local_days{year / month_of_year / weekday[date::last]}
                                 : date::local_days{year / month_of_year / weekday[static_cast<unsigned>(week)]};
      break;
    }
  }
  // A local time, which start() and end() convert. The time may be negative or exceed a day: -1
  // hour on a Sunday is Saturday 23:00.
  return date_of_change + time;
}

std::optional<PosixTzRule> PosixTzRule::parse(std::string_view text) {
  Reader reader(text);
  PosixTzRule rule;
  rule.standard_name_ = reader.name();
  rule.standard_offset_ = -reader.signed_time();  // POSIX counts west of UTC
  // A zone without daylight-saving time, such as "UTC0", gives no rule either.
  if (!reader.ok() || reader.at_end() || reader.next_is(',')) return std::nullopt;
  rule.daylight_name_ = reader.name();
  // One hour ahead unless the text gives an offset: "EST5EDT" has -5 hours, then -4.
  rule.daylight_offset_ = rule.standard_offset_ + hours{1};
  if (!reader.at_end() && !reader.next_is(',')) rule.daylight_offset_ = -reader.signed_time();

  const auto change = [&reader](Change& into) {
    if (!reader.skip(',')) return false;
    if (reader.skip('M')) {
      into.kind = Change::Kind::MonthWeekDay;
      into.month = reader.number(1, 2, 12);
      if (!reader.skip('.')) return false;
      into.week = reader.number(1, 1, 5);
      if (!reader.skip('.')) return false;
      into.day = reader.number(1, 1, 6);
      // number() checks only the upper limit, so a zero month or week is refused here.
      if (into.month < 1 || into.week < 1) return false;
    } else if (reader.skip('J')) {
      into.kind = Change::Kind::JulianNoLeap;
      into.day = reader.number(1, 3, 365);
      if (into.day < 1) return false;
    } else {
      into.kind = Change::Kind::ZeroBasedDay;
      into.day = reader.number(1, 3, 365);
    }
    if (reader.skip('/')) into.time = reader.signed_time();
    return reader.ok();
  };
  // Without a rule the daylight-saving dates are unknown; the zone files always give one.
  if (!change(rule.start_) || !change(rule.end_) || !reader.at_end()) return std::nullopt;
  return rule;
}

// Daylight-saving time starts at a local standard time and ends at a local
// daylight-saving time.
PosixTzRule::Transition PosixTzRule::start(date::year year) const {
  // With "EST5EDT", a start at 02:00 local is 07:00 UTC, and an end at 02:00 is 06:00 UTC.
  return {date::sys_seconds{start_.in(year).time_since_epoch() - standard_offset_}, true};
}

PosixTzRule::Transition PosixTzRule::end(date::year year) const {
  return {date::sys_seconds{end_.in(year).time_since_epoch() - daylight_offset_}, false};
}

date::sys_info PosixTzRule::info(date::sys_seconds instant) const {
  const date::year year = date::year_month_day{date::floor<date::days>(instant)}.year();
  // Three years of changes hold the one before and the one after any moment
  // of the middle year; at equal moments the start of daylight-saving time
  // comes last, so a year-round rule stays on it.
  std::array<Transition, 6> changes{};
  for (int i = 0; i < 3; ++i) {
    changes[2 * static_cast<size_t>(i)] = start(year + date::years{i - 1});
    changes[2 * static_cast<size_t>(i) + 1] = end(year + date::years{i - 1});
  }
  // Sorting is needed because the end can come before the start within a year, as in southern
  // zones.
  std::sort(changes.begin(), changes.end(), [](const Transition& a, const Transition& b) {
    return a.at != b.at ? a.at < b.at : !a.to_daylight && b.to_daylight;
  });
  // The first change strictly later than the instant, so a change at that very second already
  // applies.
  const auto after = std::find_if(changes.begin(), changes.end(), [&](const Transition& t) { return t.at > instant; });
  const Transition& current = after == changes.begin() ? *after : *(after - 1);
  // Before the first change, the state is the opposite of what that change switches to.
  const bool daylight = after == changes.begin() ? !current.to_daylight : current.to_daylight;

  date::sys_info info{};
  info.begin = after == changes.begin() ? date::sys_seconds::min() : current.at;
  info.end = after == changes.end() ? date::sys_seconds::max() : after->at;
  info.offset = daylight ? daylight_offset_ : standard_offset_;
  // The saving is held in whole minutes, so leftover seconds are rounded up here; the offset keeps
  // them.
  info.save = daylight ? date::ceil<minutes>(daylight_offset_ - standard_offset_) : minutes{0};
  info.abbrev = daylight ? daylight_name_ : standard_name_;
  return info;
}

}  // namespace kelvo::core::schedules
