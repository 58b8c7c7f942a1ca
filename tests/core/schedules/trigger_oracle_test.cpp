// Differential test: seeded random cron, interval and date triggers, in zones
// with and without daylight saving and at moments around their changes until
// 2100, against Debian's python3-apscheduler (the scheduler whose rules the
// triggers follow). The next several fire times must agree to the
// microsecond, and both sides must refuse the same trigger arguments, Kelvo's
// own bounds included (the oracle script applies them first).
//
// The scheduler is wrong in two places, and there the answer is checked
// against the sound rule, computed by brute force with Python's zoneinfo:
// - after 2037 its zone library (pytz) has no daylight-saving time;
// - in a repeated hour it skips fire times after "now" that never fired, or
//   answers one before "now", depending on which side carries the flag;
// - carrying a day across a jump forward, it overshoots the wall time aimed
//   at and loses the day ("every day at 0:00" asked before 2:00 on a
//   spring-forward Sunday answers Tuesday).
// The sound rule: a wall time that does not exist moves forward by the jump;
// a repeated one is taken at its first occurrence at or after "now" (a naive
// time: after the moment it was set); a cron pattern fires at every matching
// moment, except that the second pass of a repeated wall time is passed over
// when its first pass came after the task was set and before the search
// (it fired then) and the pattern's hour field does not take every hour.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kelvo/core/schedules/trigger.h"
#include "kelvo/core/schedules/zone_rules.h"
#include "support/python_oracle.h"

namespace kelvo::core::schedules {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Both scripts read one case a line and print "refused", or the fire times in
// microseconds since 1970 ("-" where the trigger ends; an exception while
// computing also ends it, as it does for Kelvo).
constexpr const char* PRELUDE = R"PY(
import json, re, sys
from datetime import datetime, timedelta, timezone
import pytz
from zoneinfo import ZoneInfo
from apscheduler.triggers.cron import CronTrigger
from apscheduler.triggers.date import DateTrigger
from apscheduler.triggers.interval import IntervalTrigger
from apscheduler.util import convert_to_datetime

UTC = timezone.utc
EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
LATEST_YEAR = 2100
def moment(us): return EPOCH + timedelta(microseconds=us)
def micros(t): return (t - EPOCH) // timedelta(microseconds=1)

def after_latest_year(t, zone): return t.astimezone(zone).year > LATEST_YEAR

# Kelvo's reading of a time text: the scheduler's grammar; a naive repeated
# wall time is its first occurrence at or after `not_before`, else its first.
def kelvo_time(text, zone, not_before):
    if text is None: return None
    read = convert_to_datetime(text, pytz.utc, 'time')
    if re.search(r'(Z|[+-]\d\d:\d\d)$', text): return read.astimezone(UTC)
    naive = read.replace(tzinfo=None)
    first, second = (naive.replace(tzinfo=zone, fold=f).astimezone(UTC) for f in (0, 1))
    exists = lambda t: t.astimezone(zone).replace(tzinfo=None) == naive
    if first != second and exists(first) and exists(second):
        return first if first >= not_before or second < not_before else second
    return first  # a skipped time: the offset from before the jump

# Kelvo's bounds, which the scheduler does not have.
def refused_by_kelvo(case, zone):
    args = case['args']
    anchor = moment(case['anchor'])
    texts = [case['start'], case['end']] + ([args.get('run_date')] if case['type'] == 'date' else [])
    for text in texts:
        if isinstance(text, str) and after_latest_year(kelvo_time(text, zone, anchor), zone): return True
    if case['type'] == 'interval':
        length = timedelta(**args)
        if length < timedelta(seconds=60): return True
        if case['start'] is None and after_latest_year(anchor + length, zone): return True
    if case['type'] == 'cron':
        year = args.get('year')
        if year is not None and any(int(n) > LATEST_YEAR for n in re.findall(r'\d+', str(year))): return True
        if args.get('second') is not None:
            field = CronTrigger(second=args['second'], timezone=UTC).fields[7]
            if sum(field.get_next_value(datetime(2026, 1, 1, 0, 0, s)) == s for s in range(60)) > 1: return True
    return False

def run(case, next_fire):
    times, previous, now = [], None, moment(case['now'])
    for _ in range(case['fires']):
        try:
            fire = next_fire(previous, now)
        except (OverflowError, ValueError, IndexError):
            fire = None
        if fire is None or after_latest_year(fire, case['zoneinfo']):
            times.append('-')
            break
        times.append(str(micros(fire)))
        previous, now = fire, fire + timedelta(microseconds=case['late'])
    return ' '.join(times)

def answer(case, build):
    case['zoneinfo'] = ZoneInfo(case['zone'])
    try:
        if refused_by_kelvo(case, case['zoneinfo']): return 'refused'
        next_fire = build(case)
    except Exception:
        return 'refused'
    return run(case, next_fire)
)PY";

constexpr const char* SCHEDULER = R"PY(
def scheduler(case):
    zone, args = pytz.timezone(case['zone']), case['args']
    if case['type'] == 'date':
        trigger = DateTrigger(timezone=zone, **args)
    elif case['type'] == 'interval':
        start = case['start']
        if start is None:
            start = moment(case['anchor']).astimezone(zone) + timedelta(**args)
        trigger = IntervalTrigger(start_date=start, end_date=case['end'], timezone=zone, **args)
    else:
        trigger = CronTrigger(start_date=case['start'], end_date=case['end'], timezone=zone, **args)
    return trigger.get_next_fire_time

for line in sys.stdin:
    print(answer(json.loads(line), scheduler))
)PY";

// The sound rule. Interval and date triggers are the scheduler's own, given
// the times as Kelvo reads them; a cron pattern's matching wall times come
// from the scheduler in UTC, and each becomes its moments through zoneinfo.
constexpr const char* SOUND_RULE = R"PY(
def moments_of(wall, zone):
    first, second = (wall.replace(tzinfo=zone, fold=f).astimezone(UTC) for f in (0, 1))
    exists = lambda t: t.astimezone(zone).replace(tzinfo=None) == wall
    if first != second and exists(first) and exists(second): return [first, second]
    return [first]

def sound(case):
    zone, args, anchor = case['zoneinfo'], case['args'], moment(case['anchor'])
    start, end = (kelvo_time(case[k], zone, anchor) for k in ('start', 'end'))
    if case['type'] == 'date':
        return DateTrigger(run_date=kelvo_time(args['run_date'], zone, anchor)).get_next_fire_time
    if case['type'] == 'interval':
        first = start if start is not None else anchor + timedelta(**args)
        return IntervalTrigger(start_date=first, end_date=end, timezone=pytz.utc, **args).get_next_fire_time
    walls = CronTrigger(timezone=UTC, **args)
    every_hour = all(walls.fields[5].get_next_value(datetime(2026, 1, 1, h)) == h for h in range(24))
    origin = max(anchor, start) if start is not None else anchor
    def next_fire(previous, now):
        if previous is not None:
            since = min(now, previous + timedelta(microseconds=1))
            if since == previous: since += timedelta(microseconds=1)
        else:
            since = max(now, start) if start is not None else now
        wall = walls.get_next_fire_time(None, (since.astimezone(zone) - timedelta(hours=3)).replace(tzinfo=UTC))
        best = None
        while wall is not None:
            naive = wall.replace(tzinfo=None)
            if best is not None and naive > best[1] + timedelta(hours=3): break
            found = moments_of(naive, zone)
            for i, t in enumerate(found):
                if t < since: continue
                if i == 1 and not every_hour and origin <= found[0] < since: continue
                if best is None or t < best[0]: best = (t, naive)
            wall = walls.get_next_fire_time(None, wall + timedelta(seconds=1))
        if best is None or (end is not None and best[0] > end): return None
        return best[0]
    return next_fire

def repeated(t, zone):
    wall = t.astimezone(zone).replace(tzinfo=None)
    return len(moments_of(wall, zone)) == 2

# Why the scheduler may be wrong here: "repeated hour", "after 2037", "clock
# change" (between the moments: its carry across a jump forward overshoots),
# or "none".
def reason(case, answers):
    zone, anchor = case['zoneinfo'], moment(case['anchor'])
    moments = [moment(case['now']), anchor]
    for text in [case['start'], case['end'], case['args'].get('run_date') if case['type'] == 'date' else None]:
        if isinstance(text, str): moments.append(kelvo_time(text, zone, anchor))
    for line in answers:
        moments += [moment(int(t)) for t in line.split() if t not in ('-', 'refused')]
    if any(repeated(t, zone) for t in moments): return 'repeated hour'
    if any(t.year > 2037 for t in moments): return 'after 2037'
    if len({t.astimezone(zone).utcoffset() for t in moments}) > 1: return 'clock change'
    return 'none'

for line in sys.stdin:
    case, scheduler_answer = json.loads(line)
    sound_answer = answer(case, sound)
    print(sound_answer + '|' + reason(case, [scheduler_answer, sound_answer]))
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
        {"*", 2027, "2027-2031", "*/3", "2028,2033", "2030/2", 2025, 2045, "2040-2099/7"},
        {1, 2, 6, 12, "jan-mar", "*/3", "2-11/4", "jun", "JAN,jul", "feb", "dec-jan", "13", "sep-", "jan5"},
        {1, 15, 29, 30, 31, "last", "1st mon", "2nd fri", "3rd wed", "4th sun", "5th mon", "last fri", "LAST sat",
         "*/5", "10-20", "1,15", "1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31",
         "2,4,6,8,10,12,14,16,18,20,22,24,26,28,30",
         "last fri of the month", "lastly", "6th mon", "2nd xyz", "0", "*/31", "*/30", "1st 5", "29-31"},
        {1, 9, 26, 52, 53, "*/2", "1-10", "52,53", 0, 54},
        {0, 3, 6, "mon-fri", "sat,sun", "tue", "*/2", "wed-sat", "mon-fri/2", "MON-Fri", "sun-mon", "funday", 7},
        {0, 1, 2, 3, 9, 17, 21, 23, "*/6", "9-17", "1,2,3", "0-23/5", " 5 , 6 ", "24", "\xd9\xa3", "*"},
        {0, 30, 59, "*/15", "0-59/20", "5/10", "58/1", "59/1", "0-0/30", "60", "*/0", "5-3", "*/59", "*/60"},
        {0, 15, 59, "*/30", "5\n", "", "59-59", "7,7"}};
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

  // Mostly at least a minute long; some shorter, which both sides refuse.
  Json interval_args() {
    static const std::vector<std::string> PARTS = {"weeks", "days", "hours", "minutes", "seconds"};
    static const std::vector<Json> NUMBERS = {1,    2,   3,    7,    15,  90,    61.5,        1.25,
                                               0.1,  2.75, 1e-3, 75.000001, 0.0001234, 1.0, 121.0000005};
    Json args = Json::object();
    const size_t count = 1 + below(2);
    while (args.size() < count) args[pick(PARTS)] = pick(NUMBERS);
    return args;
  }

  // A time text in one of the accepted forms, near `around` in the zone.
  Json time_text(TimePoint around, const date::time_zone* zone) {
    const TimePoint moment = around + seconds{between(-3 * 86400, 3 * 86400)} / 60 * 60;
    const std::string wall = format_time(moment, zone);
    const std::string day = wall.substr(0, 10);
    const std::string clock = wall.substr(11);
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
// anywhere in 1990-2099.
TimePoint interesting_moment(Generator& random, const date::time_zone* zone) {
  const TimePoint someday =
      date::sys_days{date::year{random.between(1990, 2099)} / 1 / 1} + hours{random.between(0, 365 * 24)};
  if (random.below(3) == 0) return someday + seconds{random.between(0, 3599)};
  const auto change = ZoneRules::of(zone).info(date::floor<seconds>(someday)).end;
  if (change > date::sys_days{date::year{2100} / 1 / 1}) return someday;
  return change - seconds{random.between(0, 36 * 3600)} + microseconds{random.between(0, 1) * 250'000};
}

std::vector<Case> generated_cases() {
  static const std::vector<std::string> ZONES = {
      "UTC",           "Europe/London",   "America/New_York",    "Australia/Sydney",  "Asia/Kolkata",
      "Europe/Berlin", "Pacific/Chatham", "Australia/Lord_Howe", "America/Sao_Paulo", "America/St_Johns",
      "Europe/Dublin", "Africa/Casablanca"};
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
          // pattern with no match left; Kelvo's last year keeps its side quick.
          if (type == "cron" && c.end.is_null()) c.end = "2100-12-31 23:59:59";
        }
        cases.push_back(c);
      }
    }
  }
  return cases;
}

// Hand-picked: microsecond ties in timedelta's rounding, float round trips
// of late microsecond times, the last year, patterns that match rarely or
// never again, wall-clock times a daylight-saving change skips or repeats,
// and the years after the zone files' last listed change.
std::vector<Case> chosen_cases() {
  const auto make = [](std::string type, Json args, Json start, std::string zone, TimePoint now, int fires = 4) {
    return Case{std::move(type), std::move(args), std::move(start), nullptr, std::move(zone), now, now, fires, 1};
  };
  const auto wall = [](const std::string& text, const std::string& zone) {
    return parse_time(Json(text), date::locate_zone(zone), "now");
  };
  const date::sys_seconds may_2026 = date::sys_days{date::year{2026} / 5 / 1};
  const date::sys_seconds march_2026 = date::sys_days{date::year{2026} / 3 / 7};
  const date::sys_seconds october_2026 = date::sys_days{date::year{2026} / 10 / 24};
  std::vector<Case> cases = {
      make("interval", {{"seconds", 0.00390625}, {"minutes", 1.0029296875}}, nullptr, "UTC", may_2026),
      make("interval", {{"seconds", 60.01953125}, {"minutes", 0.0029296875}}, nullptr, "UTC", may_2026),
      make("interval", {{"seconds", 1.0000005}, {"days", 0.1234567}}, nullptr, "Europe/London", may_2026),
      make("interval", {{"seconds", 77.777777}}, "2100-12-31 23:56:07.654321", "America/New_York", may_2026),
      make("interval", {{"weeks", 0.3333333}, {"hours", 0.0000001}}, "2099-01-01 00:00:00.999999", "UTC", may_2026),
      make("interval", {{"weeks", 100000}}, "2026-05-02 00:00:00", "UTC", may_2026),
      make("interval", {{"weeks", 100000}}, nullptr, "UTC", may_2026),
      make("interval", {{"seconds", 59.999999}}, nullptr, "UTC", may_2026),
      make("interval", {{"hours", 24}}, "2026-03-07 09:00:00", "America/New_York", march_2026),
      make("cron", {{"year", 9999}, {"month", 12}, {"day", 31}, {"hour", 12}}, nullptr, "UTC", may_2026),
      make("cron", {{"year", 2100}, {"month", 12}, {"day", 31}, {"hour", 23}, {"minute", 59}, {"second", 59}},
           nullptr, "UTC", may_2026),
      make("cron", {{"year", 2100}, {"month", 12}, {"day", 31}, {"hour", 23}}, nullptr, "America/New_York",
           may_2026),
      make("cron", {{"second", "*/10"}}, nullptr, "UTC", may_2026),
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
      make("date", {{"run_date", "2026-10-25 01:30:00"}}, nullptr, "Europe/Dublin",
           wall("2026-10-25 01:45:00+01:00", "UTC"), 2),
  };
  // The repeated hour, asked before it, in each pass and after it: Dublin and
  // Casablanca carry the daylight-saving flag on the winter side, London on
  // the summer side. The daily pattern names the repeated hour.
  struct RepeatedHour {
    std::string zone, day;
    int hour;
    std::string first_offset, second_offset;
  };
  for (const RepeatedHour& r : {RepeatedHour{"Europe/Dublin", "2026-10-25", 1, "+01:00", "+00:00"},
                                RepeatedHour{"Africa/Casablanca", "2026-02-15", 2, "+01:00", "+00:00"},
                                RepeatedHour{"Europe/London", "2026-10-25", 1, "+01:00", "+00:00"}}) {
    const std::string hh = fmt::format("{:02}", r.hour);
    for (const Json& args : {Json{{"minute", 30}}, Json{{"minute", "*/10"}}, Json{{"hour", r.hour}, {"minute", 30}}}) {
      for (const std::string& asked :
           {fmt::format("{} {:02}:00:00{}", r.day, r.hour - 1, r.first_offset),
            fmt::format("{} {}:15:00{}", r.day, hh, r.first_offset), fmt::format("{} {}:45:00{}", r.day, hh, r.first_offset),
            fmt::format("{} {}:15:00{}", r.day, hh, r.second_offset), fmt::format("{} {}:45:00{}", r.day, hh, r.second_offset),
            fmt::format("{} {:02}:10:00{}", r.day, r.hour + 1, r.second_offset)}) {
        cases.push_back(make("cron", args, nullptr, r.zone, wall(asked, "UTC"), 5));
      }
    }
  }
  // After 2037: a date, an interval and a cron in 2040 and 2090 in three
  // zones with daylight-saving time, at noon in July and across the changes.
  for (const std::string zone : {"America/New_York", "Europe/Berlin", "Australia/Sydney"}) {
    for (const int year : {2040, 2090}) {
      const std::string y = std::to_string(year);
      const TimePoint new_year = wall(y + "-01-01 00:00:00", zone);
      cases.push_back(make("date", {{"run_date", y + "-07-04 12:00:00"}}, nullptr, zone, new_year, 2));
      cases.push_back(make("cron", {{"year", year}, {"month", 7}, {"day", 4}, {"hour", 12}}, nullptr, zone, new_year, 2));
      cases.push_back(make("cron", {{"day", 1}, {"hour", 9}}, nullptr, zone, new_year, 13));
      cases.push_back(make("cron", {{"minute", "*/20"}}, nullptr, zone, wall(y + "-03-25 00:00:00", zone), 6));
      cases.push_back(make("interval", {{"days", 7}}, y + "-01-02 12:00:00", zone, new_year, 53));
    }
  }
  return cases;
}

TEST(TriggerOracle, AgreesWithTheSchedulerOrWhereItIsWrongWithTheSoundRule) {
  std::vector<Case> cases = generated_cases();
  for (Case& c : chosen_cases()) cases.push_back(std::move(c));
  std::string input;
  for (const Case& c : cases) input += case_line(c).dump() + "\n";
  const std::vector<std::string> scheduler =
      testing::run_python_lines(std::string(PRELUDE) + SCHEDULER, input);
  ASSERT_EQ(scheduler.size(), cases.size());

  std::vector<size_t> disagreeing;
  std::vector<std::string> ours;
  std::string disputed;
  for (size_t i = 0; i < cases.size(); ++i) {
    ours.push_back(kelvo_answer(cases[i]));
    if (ours[i] == scheduler[i]) continue;
    disagreeing.push_back(i);
    disputed += Json::array({case_line(cases[i]), scheduler[i]}).dump() + "\n";
  }
  const std::vector<std::string> sound = testing::run_python_lines(std::string(PRELUDE) + SOUND_RULE, disputed);
  ASSERT_EQ(sound.size(), disagreeing.size());
  int repeated_hour = 0, after_2037 = 0;
  for (size_t k = 0; k < disagreeing.size(); ++k) {
    const size_t i = disagreeing[k];
    const std::string answer = sound[k].substr(0, sound[k].find('|'));
    const std::string reason = sound[k].substr(sound[k].find('|') + 1);
    EXPECT_NE(reason, "none") << "the scheduler should be right here: " << case_line(cases[i]).dump()
                              << "\n scheduler: " << scheduler[i] << "\n Kelvo:     " << ours[i];
    EXPECT_EQ(ours[i], answer) << reason << ": " << case_line(cases[i]).dump() << "\n scheduler: " << scheduler[i];
    repeated_hour += reason == "repeated hour";
    after_2037 += reason == "after 2037";
  }
  // The mix stays meaningful: mostly accepted triggers, some refused, some
  // ending, and both of the scheduler's faults met.
  int refused = 0, ended = 0;
  for (const std::string& answer : ours) {
    refused += answer == "refused";
    ended += answer.ends_with("-");
  }
  EXPECT_GT(refused, 40);
  EXPECT_LT(refused, static_cast<int>(cases.size()) / 3);
  EXPECT_GT(ended, 20);
  EXPECT_GT(repeated_hour, 20);
  EXPECT_GT(after_2037, 20);
}

}  // namespace
}  // namespace kelvo::core::schedules
