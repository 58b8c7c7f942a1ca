#pragma once
// The rule a zone file's footer gives for every time after its last listed
// transition: a POSIX TZ string such as "EST5EDT,M3.2.0,M11.1.0", with the
// zone files' extensions (transition times from -167 to 167 hours, a
// daylight-saving offset below the standard one as in
// "IST-1GMT0,M10.5.0,M3.5.0/1"). Only rules with daylight-saving time are
// kept: a constant offset is the last listed one already. Pure; never throws.
#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::core::schedules {

class PosixTzRule {
 public:
  // Nothing for a text it cannot read or one without daylight-saving rules.
  static std::optional<PosixTzRule> parse(std::string_view text);

  // The period in force at `instant`, bounded by the rule's own transitions.
  date::sys_info info(date::sys_seconds instant) const;

 private:
  // A "Jn", "n" or "Mm.w.d" date with its local time of day.
  struct Change {
    enum class Kind { JulianNoLeap, ZeroBasedDay, MonthWeekDay } kind = Kind::MonthWeekDay;
    int day = 0;  // Jn: 1-365, n: 0-365, M: the weekday, 0 Sunday
    int month = 0;
    int week = 0;  // 1-5, 5 the last
    std::chrono::seconds time{7200};

    date::local_seconds in(date::year year) const;
  };
  struct Transition {
    date::sys_seconds at;
    bool to_daylight;
  };

  PosixTzRule() = default;
  Transition start(date::year year) const;
  Transition end(date::year year) const;

  std::string standard_name_, daylight_name_;
  std::chrono::seconds standard_offset_{0}, daylight_offset_{0};  // east of UTC
  Change start_, end_;
};

}  // namespace kelvo::core::schedules
