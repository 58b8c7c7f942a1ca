// Differential test: seeded random cron, interval and date triggers, in zones
// with and without daylight saving and at moments around their changes,
// against Debian's python3-apscheduler (the scheduler whose rules the triggers
// follow). The next several fire times must agree to the microsecond, and
// both sides must refuse the same trigger arguments.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kelvo/core/schedules/trigger.h"
#include "support/python_oracle.h"

namespace kelvo::core::schedules {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::seconds;

// Reads one case a line; prints "refused", or the fire times in microseconds
// since 1970 ("-" where the trigger ends; an exception while computing also
// ends it, as it does for Kelvo).
constexpr const char* ORACLE = R"PY(
import json, sys
from datetime import datetime, timedelta
import pytz
from apscheduler.triggers.cron import CronTrigger
from apscheduler.triggers.date import DateTrigger
from apscheduler.triggers.interval import IntervalTrigger

EPOCH = datetime(1970, 1, 1, tzinfo=pytz.utc)
def moment(us): return EPOCH + timedelta(microseconds=us)

for line in sys.stdin:
    case = json.loads(line)
    zone = pytz.timezone(case['zone'])
    try:
        if case['type'] == 'date':
            trigger = DateTrigger(timezone=zone, **case['args'])
        elif case['type'] == 'interval':
            start = case['start']
            if start is None:
                start = moment(case['anchor']).astimezone(zone) + timedelta(**case['args'])
            trigger = IntervalTrigger(start_date=start, end_date=case['end'], timezone=zone, **case['args'])
        else:
            trigger = CronTrigger(start_date=case['start'], end_date=case['end'], timezone=zone, **case['args'])
    except Exception:
        print('refused')
        continue
    times, previous, now = [], None, moment(case['now'])
    for _ in range(case['fires']):
        try:
            fire = trigger.get_next_fire_time(previous, now)
        except (OverflowError, ValueError, IndexError):
            fire = None
        if fire is None:
            times.append('-')
            break
        times.append(str((fire - EPOCH) // timedelta(microseconds=1)))
        previous, now = fire, fire + timedelta(microseconds=case['late'])
    print(' '.join(times))
)PY";

struct Case {
  std::string type;
  Json args;
  Json start;
  Json end;
  std::string zone;
  TimePoint anchor;
  TimePoint now;
  int fires;
  int64_t late_us;  // how long after a fire time the next one is asked for
};

std::string kelvo_answer(const Case& c) {
  const date::time_zone* zone = date::locate_zone(c.zone);
  try {
    const Trigger trigger = Trigger::parse(c.type, c.args, c.start, c.end, zone, c.anchor);
    std::string out;
    std::optional<TimePoint> previous;
    TimePoint now = c.now;
    for (int i = 0; i < c.fires; ++i) {
      const std::optional<TimePoint> fire = trigger.next_fire_time(previous, now);
      if (!out.empty()) out += ' ';
      if (!fire) return out + "-";
      out += std::to_string(fire->time_since_epoch().count());
      previous = fire;
      now = *fire + microseconds{c.late_us};
    }
    return out;
  } catch (const TriggerError&) {
    return "refused";
  }
}

Json case_line(const Case& c) {
  return {{"type", c.type},
          {"args", c.args},
          {"start", c.start},
          {"end", c.end},
          {"zone", c.zone},
          {"anchor", c.anchor.time_since_epoch().count()},
          {"now", c.now.time_since_epoch().count()},
          {"fires", c.fires},
          {"late", c.late_us}};
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  size_t below(size_t n) { return static_cast<size_t>(random_() % n); }
  int between(int low, int high) { return low + static_cast<int>(below(static_cast<size_t>(high - low + 1))); }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  // Cron fields: whole numbers and the expression forms, some lenient,
  // some refused by both sides.
  Json cron_args() {
    // clang-format off
    static const std::vector<std::vector<Json>> VALUES = {
        {"*", 2027, "2027-2031", "*/3", "2028,2033", "2030/2", 2025},
        {1, 2, 6, 12, "jan-mar", "*/3", "2-11/4", "jun", "JAN,jul", "feb", "dec-jan", "13", "sep-", "jan5"},
        {1, 15, 29, 30, 31, "last", "1st mon", "2nd fri", "3rd wed", "4th sun", "5th mon", "last fri", "LAST sat",
         "*/5", "10-20", "1,15", "1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31",
         "2,4,6,8,10,12,14,16,18,20,22,24,26,28,30",
         "last fri of the month", "lastly", "6th mon", "2nd xyz", "0", "*/31", "*/30", "1st 5", "29-31"},
        {1, 9, 26, 52, 53, "*/2", "1-10", "52,53", 0, 54},
        {0, 3, 6, "mon-fri", "sat,sun", "tue", "*/2", "wed-sat", "mon-fri/2", "MON-Fri", "sun-mon", "funday", 7},
        {0, 1, 2, 3, 9, 17, 21, 23, "*/6", "9-17", "1,2,3", "0-23/5", " 5 , 6 ", "24", "\xd9\xa3"},
        {0, 30, 59, "*/15", "0-59/20", "5/10", "58/1", "59/1", "0-0/30", "60", "*/0", "5-3", "*/59", "*/60"},
        {0, 15, 59, "*/30", "5\n", ""}};
    // clang-format on
    static const std::vector<std::string> NAMES = {"year",        "month", "day",    "week",
                                                    "day_of_week", "hour",  "minute", "second"};
    Json args = Json::object();
    const size_t count = 1 + below(4);
    while (args.size() < count) {
      const size_t field = below(VALUES.size());
      args[NAMES[field]] = pick(VALUES[field]);
    }
    return args;
  }

  Json interval_args() {
    static const std::vector<std::string> PARTS = {"weeks", "days", "hours", "minutes", "seconds"};
    static const std::vector<Json> NUMBERS = {1, 2, 3, 7, 15, 90, 0.5, 1.25, 0.1, 2.75, 1e-3, 0.0001234, 1.0};
    Json args = Json::object();
    const size_t count = 1 + below(2);
    while (args.size() < count) args[pick(PARTS)] = pick(NUMBERS);
    return args;
  }

  // A time text in one of the accepted forms, near `around` in the zone.
  Json time_text(TimePoint around, const date::time_zone* zone) {
    const TimePoint moment = around + seconds{between(-3 * 86400, 3 * 86400)} / 60 * 60;
    const auto wall = date::floor<seconds>(zone->to_local(moment));
    const std::string day = date::format("%Y-%m-%d", wall);
    const std::string clock = date::format("%H:%M:%S", wall);
    switch (below(7)) {
      case 0:
        return day;
      case 1:
        return day + "T" + clock;
      case 2:
        return day + " " + clock + ".250001";
      case 3:
        return date::format("%Y-%m-%d %H:%M:%SZ", date::floor<seconds>(moment));
      case 4:
        return day + " " + clock + "+05:30";
      case 5:
        return day + " " + clock + "-03:00";
      default:
        return day + " " + clock;
    }
  }

 private:
  std::mt19937 random_;
};

// Moments worth trying in a zone: around its daylight-saving changes, and
// anywhere in 1990-2035.
TimePoint interesting_moment(Generator& random, const date::time_zone* zone) {
  const TimePoint someday =
      date::sys_days{date::year{random.between(1990, 2035)} / 1 / 1} + hours{random.between(0, 365 * 24)};
  if (random.below(3) == 0) return someday + seconds{random.between(0, 3599)};
  const auto change = zone->get_info(date::floor<seconds>(someday)).end;
  if (change > date::sys_days{date::year{2037} / 1 / 1}) return someday;
  return change - seconds{random.between(0, 36 * 3600)} + microseconds{random.between(0, 1) * 250'000};
}

std::vector<Case> generated_cases() {
  static const std::vector<std::string> ZONES = {
      "UTC",           "Europe/London",   "America/New_York",    "Australia/Sydney",  "Asia/Kolkata",
      "Europe/Berlin", "Pacific/Chatham", "Australia/Lord_Howe", "America/Sao_Paulo", "America/St_Johns"};
  Generator random(20260418);
  std::vector<Case> cases;
  for (int trigger = 0; trigger < 320; ++trigger) {
    const std::string type = trigger % 8 < 5 ? "cron" : trigger % 8 < 7 ? "interval" : "date";
    const Json args = type == "cron" ? random.cron_args() : type == "interval" ? random.interval_args() : Json();
    for (int zone_choice = 0; zone_choice < 2; ++zone_choice) {
      const std::string zone_name = random.pick(ZONES);
      const date::time_zone* zone = date::locate_zone(zone_name);
      for (int moment = 0; moment < 2; ++moment) {
        Case c{type, args, nullptr, nullptr, zone_name, {}, {}, 6, 0};
        c.anchor = interesting_moment(random, zone);
        c.now = c.anchor + seconds{random.between(0, 2 * 86400)} * static_cast<int>(random.below(2));
        c.late_us = std::vector<int64_t>{0, 1, 1'000'000, 3'600'000'000}[random.below(4)];
        if (type == "date") {
          c.args = {{"run_date", random.time_text(c.anchor, zone)}};
          c.fires = 2;
        } else {
          if (random.below(3) == 0) c.start = random.time_text(c.anchor, zone);
          if (random.below(3) == 0) c.end = random.time_text(c.anchor + hours{24 * 8}, zone);
          // The scheduler walks to year 9999, one year at a time, for a
          // pattern with no match left; a bound keeps its side quick (the
          // unbounded walk has a chosen case below).
          if (type == "cron" && c.end.is_null()) c.end = "2060-01-01";
        }
        cases.push_back(c);
      }
    }
  }
  return cases;
}

// Hand-picked: microsecond ties in timedelta's rounding, float round trips
// of late microsecond times, the year 9999 limit, patterns that match rarely
// or never again, wall-clock times a daylight-saving change skips or repeats.
std::vector<Case> chosen_cases() {
  const auto make = [](std::string type, Json args, Json start, std::string zone, date::sys_seconds now,
                       int fires = 4) {
    return Case{std::move(type), std::move(args), std::move(start), nullptr, std::move(zone), now, now, fires, 1};
  };
  const date::sys_seconds may_2026 = date::sys_days{date::year{2026} / 5 / 1};
  const date::sys_seconds march_2026 = date::sys_days{date::year{2026} / 3 / 7};
  const date::sys_seconds october_2026 = date::sys_days{date::year{2026} / 10 / 24};
  return {
      make("interval", {{"seconds", 0.00390625}, {"minutes", 0.0029296875}}, nullptr, "UTC", may_2026),
      make("interval", {{"seconds", 0.01953125}, {"minutes", 0.0029296875}}, nullptr, "UTC", may_2026),
      make("interval", {{"seconds", 1.0000005}, {"days", 0.1234567}}, nullptr, "Europe/London", may_2026),
      make("interval", {{"seconds", 7.777777}}, "8000-03-04 05:06:07.654321", "America/New_York", may_2026),
      make("interval", {{"weeks", 0.3333333}, {"hours", 0.0000001}}, "9876-01-01 00:00:00.999999", "UTC", may_2026),
      make("interval", {{"weeks", 100000}}, "2026-05-02 00:00:00", "UTC", may_2026),
      make("interval", {{"hours", 24}}, "2026-03-07 09:00:00", "America/New_York", march_2026),
      make("cron", {{"year", 9999}, {"month", 12}, {"day", 31}, {"hour", 12}}, nullptr, "UTC", may_2026),
      make("cron", {{"month", 2}, {"day", 30}}, nullptr, "Europe/London", may_2026),
      make("cron", {{"year", "2030"}, {"month", 2}, {"day", 29}}, nullptr, "UTC", may_2026),
      make("cron", {{"day", "5th fri"}, {"month", 2}}, nullptr, "Asia/Kolkata", may_2026, 3),
      make("cron", {{"week", 53}, {"day_of_week", "sun"}}, nullptr, "America/New_York", may_2026),
      make("cron", {{"month", 2}, {"day", 29}, {"day_of_week", "mon"}}, nullptr, "Europe/Berlin", may_2026, 3),
      make("cron", {{"hour", 2}, {"minute", 30}}, nullptr, "America/New_York", march_2026),
      make("cron", {{"minute", 30}}, nullptr, "Europe/London", october_2026 + hours{22}, 5),
      make("cron", {{"hour", 1}, {"minute", 30}}, nullptr, "Europe/London", october_2026, 3),
      // Half-hour and midnight jumps: later fields read the reading as localised.
      make("cron", {{"hour", 2}, {"minute", 15}}, nullptr, "Australia/Lord_Howe",
           date::sys_days{date::year{2026} / 10 / 3}),
      make("cron", {{"hour", 0}}, nullptr, "America/Sao_Paulo", date::sys_days{date::year{2018} / 11 / 2}),
  };
}

TEST(TriggerOracle, AgreesWithTheSchedulerOnGeneratedTriggers) {
  std::vector<Case> cases = generated_cases();
  for (Case& c : chosen_cases()) cases.push_back(std::move(c));
  std::string input;
  for (const Case& c : cases) input += case_line(c).dump() + "\n";
  const std::vector<std::string> expected = testing::run_python_lines(ORACLE, input);
  ASSERT_EQ(expected.size(), cases.size());
  int refused = 0, ended = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(kelvo_answer(cases[i]), expected[i]) << case_line(cases[i]).dump();
    refused += expected[i] == "refused";
    ended += expected[i].ends_with("-");
  }
  // The mix stays meaningful: mostly accepted triggers, some refused, some ending.
  EXPECT_GT(refused, 40);
  EXPECT_LT(refused, static_cast<int>(cases.size()) / 3);
  EXPECT_GT(ended, 20);
}

}  // namespace
}  // namespace kelvo::core::schedules
