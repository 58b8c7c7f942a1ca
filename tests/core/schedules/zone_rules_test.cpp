#include "kelvo/core/schedules/zone_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_oracle.h"

namespace kelvo::core::schedules {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// "S zone seconds" asks for the offset of a moment, "L zone seconds" for the
// offsets of a wall time read with fold=0 and fold=1 (the earlier and later
// reading of a repeated time; before and after the jump of a skipped one).
constexpr const char* ZONEINFO = R"PY(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

EPOCH = datetime(1970, 1, 1)
zones = {}
for line in sys.stdin:
    kind, name, value = line.split()
    zone = zones.setdefault(name, ZoneInfo(name))
    if kind == 'S':
        moment = datetime.fromtimestamp(int(value), timezone.utc).astimezone(zone)
        print(int(moment.utcoffset().total_seconds()))
    else:
        wall = EPOCH + timedelta(seconds=int(value))
        print(' '.join(str(int(wall.replace(tzinfo=zone, fold=f).utcoffset().total_seconds())) for f in (0, 1)))
)PY";

std::string local_answer(const date::local_info& info) {
  const seconds later = info.result == date::local_info::unique ? info.first.offset : info.second.offset;
  return std::to_string(info.first.offset.count()) + " " + std::to_string(later.count());
}

// Every zone of the system, every year to 2100: random moments, both sides
// of each change, and wall times around each change, against Python's
// zoneinfo, which applies the zone files' footer rules.
TEST(ZoneRules, AgreeWithZoneinfoInEveryZoneUntil2100) {
  std::mt19937 random(20400704);
  std::string input;
  std::vector<std::string> ours;
  const auto ask = [&](char kind, const std::string& zone, seconds value, std::string answer) {
    input += std::string(1, kind) + " " + zone + " " + std::to_string(value.count()) + "\n";
    ours.push_back(std::move(answer));
  };
  int changes_after_2037 = 0;
  for (const date::time_zone& zone : date::get_tzdb().zones) {
    const ZoneRules& rules = ZoneRules::of(&zone);
    const std::string& name = zone.name();
    for (int year = 2030; year <= 2100; ++year) {
      const date::sys_seconds moment =
          date::sys_days{date::year{year} / 1 / 1} + seconds{std::uniform_int_distribution<int>(0, 365 * 86400)(random)};
      ask('S', name, moment.time_since_epoch(), std::to_string(rules.info(moment).offset.count()));
    }
    for (date::sys_info period = rules.info(date::sys_seconds{date::sys_days{date::year{2036} / 1 / 1}});
         period.end < date::sys_days{date::year{2101} / 1 / 1}; period = rules.info(period.end)) {
      const date::sys_info next = rules.info(period.end);
      changes_after_2037 += period.end >= date::sys_days{date::year{2038} / 1 / 1};
      for (const seconds around : {seconds{-1}, seconds{0}}) {
        const date::sys_seconds moment = period.end + around;
        ask('S', name, moment.time_since_epoch(), std::to_string(rules.info(moment).offset.count()));
      }
      for (const seconds offset : {period.offset, next.offset}) {
        for (const seconds around : {seconds{-1800}, seconds{-1}, seconds{0}, seconds{1}, seconds{1800}}) {
          const date::local_seconds wall{period.end.time_since_epoch() + offset + around};
          ask('L', name, wall.time_since_epoch(), local_answer(rules.info(wall)));
        }
      }
    }
  }
  const std::vector<std::string> expected = testing::run_python_lines(ZONEINFO, input);
  ASSERT_EQ(expected.size(), ours.size());
  std::istringstream questions(input);
  int wrong = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    std::string question;
    std::getline(questions, question);
    if (ours[i] != expected[i] && ++wrong <= 20) ADD_FAILURE() << question << ": " << ours[i] << ", zoneinfo " << expected[i];
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(changes_after_2037, 10'000);  // the footer rules were applied, not only the listed changes
}

// Dates and times the footers write in every form the zone files use, and
// the day-number forms no Debian file uses yet, as POSIX defines them
// (CPython's zoneinfo reads both one day off in places).
TEST(PosixTzRule, ReadsEveryFormOfTheRule) {
  const auto at = [](int y, unsigned m, unsigned d, int h) {
    return date::sys_seconds{date::sys_days{date::year{y} / m / d}} + hours{h};
  };
  struct Probe {
    std::string rule;
    date::sys_seconds moment;
    seconds offset;
  };
  // clang-format off
  const std::vector<Probe> probes = {
      // New York: second Sunday of March, 02:00 local, to the first Sunday of November.
      {"EST5EDT,M3.2.0,M11.1.0", at(2040, 3, 11, 6) + minutes{59}, hours{-5}},
      {"EST5EDT,M3.2.0,M11.1.0", at(2040, 3, 11, 7), hours{-4}},
      {"EST5EDT,M3.2.0,M11.1.0", at(2040, 11, 4, 5) + minutes{59}, hours{-4}},
      {"EST5EDT,M3.2.0,M11.1.0", at(2040, 11, 4, 6), hours{-5}},
      // Dublin: the winter side is the daylight-saving one, an hour below.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", at(2060, 1, 15, 12), hours{0}},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", at(2060, 7, 15, 12), hours{1}},
      // Sydney: southern summer across the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", at(2090, 1, 1, 0), hours{11}},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", at(2090, 7, 1, 0), hours{10}},
      // Nuuk: a negative transition time, 23:00 on the Saturday before the
      // last Sunday of March (the 27th in 2050).
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", at(2050, 3, 27, 1) - seconds{1}, hours{-2}},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", at(2050, 3, 27, 1), hours{-1}},
      // Gaza: 50 hours after the start of the fourth Thursday (the 23rd in 2045).
      {"EET-2EEST,M3.4.4/50,M10.4.4/50", at(2045, 3, 25, 0) - seconds{1}, hours{2}},
      {"EET-2EEST,M3.4.4/50,M10.4.4/50", at(2045, 3, 25, 0), hours{3}},
      // Chatham: minutes in the offsets and the times.
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", at(2070, 1, 1, 0), hours{13} + minutes{45}},
      // Julian days without February 29th: J60 is March 1st in a leap year too.
      {"XST3XDT,J60,J300", at(2044, 3, 1, 4) + minutes{59}, hours{-3}},
      {"XST3XDT,J60,J300", at(2044, 3, 1, 5), hours{-2}},
      // Zero-based days count February 29th: day 59 is February 29th in 2044.
      {"XST3XDT,59,299", at(2044, 2, 29, 5), hours{-2}},
      {"XST3XDT,59,299", at(2045, 3, 1, 5), hours{-2}},
      {"XST3XDT,59,299", at(2045, 2, 28, 5), hours{-3}},
  };
  // clang-format on
  for (const Probe& probe : probes) {
    const std::optional<PosixTzRule> rule = PosixTzRule::parse(probe.rule);
    ASSERT_TRUE(rule) << probe.rule;
    EXPECT_EQ(rule->info(probe.moment).offset, probe.offset) << probe.rule << " at " << date::format("%F %T", probe.moment);
  }
  // A constant offset or anything unreadable is no rule.
  for (const std::string text : {"<+01>-1", "IST-5:30", "EST5EDT", "", "E5EDT,M3.2.0,M11.1.0", "EST5EDT,M13.2.0,M11.1.0",
                                 "EST5EDT,M3.2.0", "EST5EDT,M3.2.0,M11.1.0,", "EST5EDT,M3.2.0/200,M11.1.0",
                                 "<EST5EDT,M3.2.0,M11.1.0", "EST5EDT,J0,J300", "EST5EDT,M3.6.0,M11.1.0"}) {
    EXPECT_FALSE(PosixTzRule::parse(text)) << text;
  }
}

}  // namespace
}  // namespace kelvo::core::schedules
