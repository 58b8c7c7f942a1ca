/*
 * Checks the two directions between time text and instants: parse_time turns a JSON text into a
 * TimePoint, and format_time writes one as wall time in a zone. Most checks are tables of input
 * and expected text, with London as the usual zone because its offset changes within the year. The
 * hours that a clock change skips or repeats get cases of their own, as do the ends of the
 * accepted year range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/core/schedules/trigger.h"

namespace kelvo::core::schedules {
namespace {

// Prints the instant with its microseconds and without going through format_time, which drops the
// fraction and is itself under test below.
std::string utc(TimePoint time) { return date::format("%F %T", time); }

// London is an hour ahead of UTC in April, on it in January.
TEST(ParseTime, ReadsEveryFormAsTheSchedulerDoes) {
  struct Case {
    std::string text;
    std::string expected_utc;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"2026-04-18", "2026-04-17 23:00:00.000000"},
      {"2026-04-18 10:00:00", "2026-04-18 09:00:00.000000"},
      {"2026-04-18T10:00:00", "2026-04-18 09:00:00.000000"},
      {"2026-01-18 10:00:00", "2026-01-18 10:00:00.000000"},
      {"2026-4-8 7:5:3", "2026-04-08 06:05:03.000000"},
      {"2026-04-18 10:00:00.5", "2026-04-18 09:00:00.500000"},
      {"2026-04-18 10:00:00.000123", "2026-04-18 09:00:00.000123"},
      {"2026-04-18 10:00:00Z", "2026-04-18 10:00:00.000000"},
      {"2026-04-18 10:00:00+05:00", "2026-04-18 05:00:00.000000"},
      {"2026-04-18T10:00:00.25-03:30", "2026-04-18 13:30:00.250000"},
      {"2026-04-18 10:00:00+23:59", "2026-04-17 10:01:00.000000"},
      {"2026-04-18 10:00:00\n", "2026-04-18 09:00:00.000000"},
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6-\xd9\xa0\xd9\xa4-\xd9\xa1\xd9\xa8", "2026-04-17 23:00:00.000000"},
      {"2026-03-29 01:30:00", "2026-03-29 01:30:00.000000"},  // skipped: 02:30 summer time
      {"2026-10-25 01:30:00", "2026-10-25 00:30:00.000000"},  // repeated: the first one
      {"0001-01-01 00:00:00Z", "0001-01-01 00:00:00.000000"},
      {"9999-12-31 23:59:59.999999Z", "9999-12-31 23:59:59.999999"},
  };
  // clang-format on
  const date::time_zone* london = date::locate_zone("Europe/London");
  for (const auto& [text, expected] : cases) {
    // An offset in the text wins over the zone: 10:00 at +23:59 is 10:01 UTC the day before.
    // Without one, London's offset on that date applies, so midnight on 18 April is 23:00 UTC on
    // the 17th.
    EXPECT_EQ(utc(parse_time(Json(text), london, "run_date")), expected) << text;
  }
  // With no zone, a text without an offset is read as UTC.
  EXPECT_EQ(utc(parse_time(Json("2026-04-18 10:00:00"), nullptr, "run_date")), "2026-04-18 10:00:00.000000");
  // A repeated time given after its first occurrence is the second one; one
  // given after both is the first, a time that has passed.
  const TimePoint first_pass = parse_time(Json("2026-10-25 01:45:00+01:00"), nullptr, "now");
  // The two moments are 00:45 and 01:45 UTC, while 01:30 in London occurs at 00:30 and 01:30 UTC.
  // The first moment leaves the second occurrence still ahead; the second leaves neither.
  const TimePoint second_pass = parse_time(Json("2026-10-25 01:45:00+00:00"), nullptr, "now");
  EXPECT_EQ(utc(parse_time(Json("2026-10-25 01:30:00"), london, "run_date", first_pass)), "2026-10-25 01:30:00.000000");
  EXPECT_EQ(utc(parse_time(Json("2026-10-25 01:30:00"), london, "run_date", second_pass)), "2026-10-25 00:30:00.000000");
  // Dublin changes its clocks with London, but the tz database can describe its winter time as the
  // saving one, with a negative shift. The answer must be the same.
  EXPECT_EQ(utc(parse_time(Json("2026-10-25 01:30:00"), date::locate_zone("Europe/Dublin"), "run_date", first_pass)),
            "2026-10-25 01:30:00.000000");
}

// Many of these are one step from an accepted form: seven fraction digits where six pass, an
// offset of 24:00 where 23:59 passes, two newlines at the end where one passes, 29 February in a
// common year.
TEST(ParseTime, RefusesEverythingElse) {
  // clang-format off
  for (const std::string text :
       {"2026-04-18 10:00", "2026/04/18", "18-04-2026", "26-04-18", "2026-04-18t10:00:00", " 2026-04-18",
        "2026-04-18 ", "2026-04-18\n\n", "2026-04-18  10:00:00", "2026-04-18 10:00:00.", "2026-04-18 10:00:00.1234567",
        "2026-04-18 10:00:00 +05:00", "2026-04-18 10:00:00+0500", "2026-04-18 10:00:00+5:00",
        "2026-04-18 10:00:00z", "2026-04-18 24:00:00", "2026-04-18 10:60:00", "2026-04-18 10:00:60", "2026-02-29",
        "2026-13-01", "2026-00-10", "0000-01-01", "2026-04-18 10:00:00+24:00", "10000-01-01", ""}) {
    EXPECT_THROW(parse_time(Json(text), nullptr, "start_date"), TriggerError) << text;
  }
  // clang-format on
  for (const Json& value : {Json(20260418), Json(nullptr), Json(true), Json::array({"2026-04-18"})}) {
    // Only a JSON text will do: the number 20260418 is refused although its digits look like a
    // date, and so is an array holding a valid one.
    EXPECT_THROW(parse_time(value, nullptr, "start_date"), TriggerError) << value.dump();
  }
}

TEST(FormatTime, WritesWallTimeInTheZoneWithoutTheFraction) {
  struct Case {
    std::string utc;
    std::string zone;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"2026-04-18 09:00:00.75Z", "Europe/London", "2026-04-18 10:00:00"},
      {"2026-10-25 00:30:00Z", "Europe/London", "2026-10-25 01:30:00"},
      {"2026-10-25 01:30:00Z", "Europe/London", "2026-10-25 01:30:00"},
      {"2026-04-18 09:00:00Z", "Asia/Kolkata", "2026-04-18 14:30:00"},
      {"1969-12-31 23:59:59.5Z", "UTC", "1969-12-31 23:59:59"},
      {"0001-01-01 00:00:00Z", "UTC", "0001-01-01 00:00:00"},
      {"9999-12-31 23:59:59.999999Z", "UTC", "9999-12-31 23:59:59"},
  };
  // clang-format on
  for (const auto& [moment, zone, expected] : cases) {
    // Half a second before 1970 must give 23:59:59, so the fraction is cut towards the past, not
    // towards zero. In October two instants an hour apart both give 01:30:00, so the text alone
    // does not tell which pass was meant.
    EXPECT_EQ(format_time(parse_time(Json(moment), nullptr, "test"), date::locate_zone(zone)), expected) << moment;
  }
  EXPECT_EQ(format_time(parse_time(Json("2026-04-18 09:00:00Z"), nullptr, "test"), nullptr), "2026-04-18 09:00:00");
  // New York lies behind UTC, so shifting the smallest TimePoint by its offset would leave the
  // type's range. Only some text is asked for, not a particular one.
  for (const TimePoint extreme : {TimePoint::min(), TimePoint::max()}) {
    EXPECT_FALSE(format_time(extreme, date::locate_zone("America/New_York")).empty());
  }
}

}  // namespace
}  // namespace kelvo::core::schedules
