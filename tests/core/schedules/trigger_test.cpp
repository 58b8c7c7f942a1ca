/*
 * Checks against hand-written tables which moments date, interval and cron triggers answer and
 * which arguments they refuse. Most rows go through expect_runs, which parses a trigger with the
 * row's "now" as its anchor and then feeds each fire time back as both the previous one and the
 * new "now", so a row describes a chain of answers. Moments are compared as text made by shown, in
 * the trigger's zone and with the offset, which keeps the two passes of a repeated hour apart and
 * makes failures readable. The repeated-hour table has its own loop, because its moments must name
 * the pass they fall in. The refusal tables compare whole messages, and the closing test feeds
 * huge or malformed values and extreme moments through parsing and firing.
 */
#include "kelvo/core/schedules/trigger.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <vector>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::schedules {
namespace {

// The pointer belongs to the date library's zone database and must not be freed. An unknown name
// throws there, so a misspelt zone ends the test with an error rather than handing a null zone to
// the parser.
const date::time_zone* zone(std::string_view name) { return date::locate_zone(name); }

// A moment written with its offset ("...+01:00"), or as wall time in `in`.
TimePoint at(std::string_view text, const date::time_zone* in = nullptr) { return parse_time(Json(text), in, "test"); }

// Both sides of a comparison pass through here with the same zone, so equal text means the same
// instant to the microsecond. The offset is what separates repeated wall times: in London
// 2026-10-25 00:30Z shows as 01:30 with +01:00, and 01:30Z as 01:30 with +00:00.
std::string shown(std::optional<TimePoint> time, const date::time_zone* in) {
  // The same word the tables use for a trigger that has ended, so an empty answer can be compared
  // like any other.
  if (!time) return "nothing";
  return date::format("%F %T%Ez", date::zoned_time<std::chrono::microseconds>(in, *time));
}

// One trigger and the chain of answers it must give. The arguments and bounds stay Json because
// they go to Trigger::parse as they are, text and null included; a null bound leaves that side
// open.
struct NextRunCase {
  std::string what;
  std::string type;
  Json args;
  Json start_date;
  Json end_date;
  std::string zone;
  std::string now;                    // wall time in the zone; also the anchor
  // Compared as instants, so any offset will do ("16:00:00Z" equals noon at -04:00), but one has
  // to be there. A list that does not end in "nothing" says nothing about later fire times.
  std::vector<std::string> expected;  // with offsets; "nothing" ends the trigger
};

// Each fire time is asked for right after the previous one, as the scheduler does.
void expect_runs(const NextRunCase& c) {
  const date::time_zone* in = zone(c.zone);
  // Read without an offset, so this form suits moments that are clear on the zone's clock; a "now"
  // that must lie in the second pass of a repeated hour cannot be written this way.
  const TimePoint now = at(c.now, in);
  // The same moment serves as anchor and as first "now". An interval without start_date counts
  // from it: set at 10:30 with one hour, it first runs at 11:30.
  const Trigger trigger = Trigger::parse(c.type, c.args, c.start_date, c.end_date, in, now);
  std::optional<TimePoint> previous;
  for (const std::string& expected : c.expected) {
    const std::optional<TimePoint> fire = trigger.next_fire_time(previous, previous.value_or(now));
    // Compared as text rather than with a plain boolean, so a trigger that should have ended
    // prints the time it gave instead. Entries after "nothing" would not be looked at.
    if (expected == "nothing") {
      EXPECT_EQ(shown(fire, in), "nothing") << c.what;
      return;
    }
    // ASSERT leaves only this function, so the caller's loop goes on with its next row. Stopping
    // matters: storing an empty answer in `previous` would make the next question start over from
    // the row's "now", and the failures after it would mislead.
    ASSERT_TRUE(fire) << c.what << ": nothing where " << expected << " was due";
    // No zone is passed for the expected text, which is why it has to carry its own offset; `in`
    // only chooses the clock both sides are printed on.
    EXPECT_EQ(shown(fire, in), shown(at(expected), in)) << c.what;
    previous = fire;
  }
}

// The rows fix how left-out fields are filled. In the order year, month, day, week, day_of_week,
// hour, minute, second, a left-out field before the last one given takes every value, and a month,
// day or clock field after it takes its lowest. So month 6 alone is 1 June at 00:00:00, hour 9
// alone is 09:00:00 every day, and second 30 alone fires in each minute.
TEST(TriggerNextRun, Cron) {
  // Two rows worth tracing. Minute "5/20" starts at 5 and allows 5, 25 and 45, so from 10:30:00.5
  // it gives 10:45, 11:05 and 11:25. Year "2028-2100/13" allows 2028, 2041, 2054 and so on; the
  // first two contain no day of ISO week 53, so the search has to cross 28 years to reach Monday
  // 28 December 2054, and must not give up early.
  const Json null;
  // 2026-04-18 is a Saturday.
  // clang-format off
  const std::vector<NextRunCase> cases = {
      {"hour alone: minute and second default to 0", "cron", {{"hour", 9}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-19 09:00:00Z", "2026-04-20 09:00:00Z"}},
      {"month alone: day 1 at midnight", "cron", {{"month", 6}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-06-01 00:00:00Z", "2027-06-01 00:00:00Z"}},
      {"every day at 9 PM", "cron", {{"hour", 21}, {"minute", 0}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 21:00:00Z", "2026-04-19 21:00:00Z"}},
      {"Mondays at 9", "cron", {{"day_of_week", "mon"}, {"hour", 9}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-20 09:00:00Z", "2026-04-27 09:00:00Z"}},
      {"weekdays at 17", "cron", {{"day_of_week", "mon-fri"}, {"hour", 17}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"2026-04-20 17:00:00Z", "2026-04-21 17:00:00Z"}},
      {"day_of_week 0 is Monday", "cron", {{"day_of_week", 0}, {"hour", 8}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"2026-04-20 08:00:00Z"}},
      {"once a year", "cron", {{"month", 12}, {"day", 25}, {"hour", 10}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-12-25 10:00:00Z", "2027-12-25 10:00:00Z"}},
      {"odd days", "cron", {{"day", "1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31"}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"2026-04-19 00:00:00Z", "2026-04-21 00:00:00Z"}},
      {"even days", "cron", {{"day", "2,4,6,8,10,12,14,16,18,20,22,24,26,28,30"}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"2026-04-20 00:00:00Z", "2026-04-22 00:00:00Z"}},
      {"5 PM for 5 days", "cron", {{"hour", 17}}, null, "2026-04-23 10:30:00", "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 17:00:00Z", "2026-04-19 17:00:00Z", "2026-04-20 17:00:00Z", "2026-04-21 17:00:00Z",
        "2026-04-22 17:00:00Z", "nothing"}},
      {"end_date is inclusive", "cron", {{"hour", 17}}, null, "2026-04-19 17:00:00", "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 17:00:00Z", "2026-04-19 17:00:00Z", "nothing"}},
      {"start_date later than now", "cron", {{"hour", 9}}, "2026-05-01 12:00:00", null, "UTC", "2026-04-18 10:30:00",
       {"2026-05-02 09:00:00Z"}},
      {"step over all values", "cron", {{"minute", "*/15"}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 10:30:00Z", "2026-04-18 10:45:00Z", "2026-04-18 11:00:00Z"}},
      {"step within a range", "cron", {{"hour", "9-17/4"}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 13:00:00Z", "2026-04-18 17:00:00Z", "2026-04-19 09:00:00Z"}},
      {"step from a value", "cron", {{"minute", "5/20"}}, null, null, "UTC", "2026-04-18 10:30:00.5",
       {"2026-04-18 10:45:00Z", "2026-04-18 11:05:00Z", "2026-04-18 11:25:00Z"}},
      {"one second of each minute", "cron", {{"second", 30}}, null, null, "UTC", "2026-04-18 10:30:00.5",
       {"2026-04-18 10:30:30Z", "2026-04-18 10:31:30Z"}},
      {"month names in any case", "cron", {{"month", "JAN-mar"}, {"day", 1}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"2027-01-01 00:00:00Z", "2027-02-01 00:00:00Z", "2027-03-01 00:00:00Z"}},
      {"last day of the month, leap February", "cron", {{"day", "last"}}, null, null, "UTC", "2028-02-10 00:00:00",
       {"2028-02-29 00:00:00Z", "2028-03-31 00:00:00Z", "2028-04-30 00:00:00Z"}},
      {"second Friday", "cron", {{"day", "2nd fri"}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-05-08 00:00:00Z", "2026-06-12 00:00:00Z"}},
      {"fifth Monday skips months with four", "cron", {{"day", "5th mon"}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"2026-06-29 00:00:00Z", "2026-08-31 00:00:00Z"}},
      {"last Friday", "cron", {{"day", "last fri"}, {"hour", 18}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-24 18:00:00Z", "2026-05-29 18:00:00Z"}},
      {"day 31 rolls over short months", "cron", {{"day", 31}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-05-31 00:00:00Z", "2026-07-31 00:00:00Z", "2026-08-31 00:00:00Z"}},
      {"leap day", "cron", {{"month", 2}, {"day", 29}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2028-02-29 00:00:00Z", "2032-02-29 00:00:00Z"}},
      {"ISO week 1 starts on a Monday", "cron", {{"week", 1}, {"day_of_week", "mon"}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"2027-01-04 00:00:00Z", "2028-01-03 00:00:00Z"}},
      {"a year alone fires once", "cron", {{"year", 2027}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2027-01-01 00:00:00Z", "nothing"}},
      {"lenient like the scheduler: mon-fri/2 is mon-fri", "cron", {{"day_of_week", "mon-fri/2"}, {"hour", 8}},
       null, null, "UTC", "2026-04-18 10:30:00", {"2026-04-20 08:00:00Z", "2026-04-21 08:00:00Z"}},
      {"day 30 in February never comes", "cron", {{"month", 2}, {"day", 30}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"nothing"}},
      {"ISO week 53 is never in February", "cron", {{"week", 53}, {"month", 2}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"nothing"}},
      {"day 31 of 30-day months", "cron", {{"month", "apr,jun,sep,nov"}, {"day", 31}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"nothing"}},
      {"a match decades away is still found", "cron", {{"year", "2028-2100/13"}, {"week", 53}}, null, null,
       "Europe/London", "2026-05-01 00:00:00", {"2054-12-28 00:00:00Z", "2054-12-29 00:00:00Z"}},
      {"the last possible second", "cron",
       {{"year", 2100}, {"month", 12}, {"day", 31}, {"hour", 23}, {"minute", 59}, {"second", 59}}, null, null,
       "UTC", "2026-04-18 10:30:00", {"2100-12-31 23:59:59Z", "nothing"}},
      {"the last year ends on the zone's clock", "cron", {{"year", 2100}, {"month", 12}, {"day", 31}, {"hour", 23}},
       null, null, "America/New_York", "2026-04-18 10:30:00", {"2100-12-31 23:00:00-05:00", "nothing"}},
      {"every year stops after the last", "cron", {{"month", 12}, {"day", 31}}, null, null, "UTC",
       "2100-06-01 00:00:00", {"2100-12-31 00:00:00Z", "nothing"}},
  };
  // clang-format on
  for (const auto& c : cases) expect_runs(c);
}

// A skipped wall time fires as many minutes later as the jump. A repeated
// one is taken at its first occurrence from the moment asked; a pattern
// whose hour field takes every hour fires in both passes, an hour apart.
TEST(TriggerNextRun, DaylightSavingChanges) {
  // In London 01:30 on 29 March 2026 does not exist. Read with the offset from before the jump
  // (+00:00) it is 01:30Z, which the clock shows as 02:30+01:00; the next day is back at 01:30.
  // The New York rows asked at 01:54:17 check that carrying the day over the jump lands on Monday
  // 9 March and does not lose it. Intervals ignore the clock: 24 hours after 09:00-05:00 is
  // 10:00-04:00.
  const Json null;
  // clang-format off
  const std::vector<NextRunCase> cases = {
      {"London spring forward", "cron", {{"hour", 1}, {"minute", 30}}, null, null, "Europe/London",
       "2026-03-28 12:00:00", {"2026-03-29 02:30:00+01:00", "2026-03-30 01:30:00+01:00"}},
      {"London fall back", "cron", {{"hour", 1}, {"minute", 30}}, null, null, "Europe/London", "2026-10-24 12:00:00",
       {"2026-10-25 01:30:00+01:00", "2026-10-26 01:30:00+00:00"}},
      {"London every hour at :30 across fall back", "cron", {{"minute", 30}}, null, null, "Europe/London",
       "2026-10-25 00:00:00", {"2026-10-25 00:30:00+01:00", "2026-10-25 01:30:00+01:00", "2026-10-25 01:30:00+00:00",
                               "2026-10-25 02:30:00+00:00"}},
      {"London last Sunday of March at 1", "cron", {{"day", "last sun"}, {"hour", 1}}, null, null, "Europe/London",
       "2026-03-01 00:00:00", {"2026-03-29 02:00:00+01:00", "2026-04-26 01:00:00+01:00"}},
      {"New York spring forward", "cron", {{"hour", 2}, {"minute", 30}}, null, null, "America/New_York",
       "2026-03-07 12:00:00", {"2026-03-08 03:30:00-04:00", "2026-03-09 02:30:00-04:00"}},
      {"New York midnight after a spring-forward Sunday", "cron", {{"hour", 0}, {"minute", 0}}, null, null,
       "America/New_York", "2026-03-08 01:54:17", {"2026-03-09 00:00:00-04:00", "2026-03-10 00:00:00-04:00"}},
      {"New York weekdays across a spring-forward Sunday", "cron", {{"day_of_week", "mon-fri"}}, null, null,
       "America/New_York", "2026-03-08 01:54:17", {"2026-03-09 00:00:00-04:00", "2026-03-10 00:00:00-04:00"}},
      {"New York fall back", "cron", {{"hour", 1}, {"minute", 30}}, null, null, "America/New_York",
       "2026-10-31 12:00:00", {"2026-11-01 01:30:00-04:00", "2026-11-02 01:30:00-05:00"}},
      {"New York every hour across fall back", "cron", {{"minute", 0}}, null, null, "America/New_York",
       "2026-11-01 00:30:00",
       {"2026-11-01 01:00:00-04:00", "2026-11-01 01:00:00-05:00", "2026-11-01 02:00:00-05:00"}},
      {"New York interval counts elapsed time", "interval", {{"hours", 24}}, "2026-03-07 09:00:00", null,
       "America/New_York", "2026-03-07 08:00:00", {"2026-03-07 09:00:00-05:00", "2026-03-08 10:00:00-04:00"}},
      {"London interval across fall back", "interval", {{"days", 1}}, "2026-10-24 12:00:00", null, "Europe/London",
       "2026-10-24 08:00:00", {"2026-10-24 12:00:00+01:00", "2026-10-25 11:00:00+00:00"}},
      {"a date in the gap moves forward", "date", {{"run_date", "2026-03-08 02:30:00"}}, null, null,
       "America/New_York", "2026-03-01 00:00:00", {"2026-03-08 03:30:00-04:00", "nothing"}},
  };
  // clang-format on
  for (const auto& c : cases) expect_runs(c);
}

// Asked before, during each pass of, and after the repeated hour, a task
// fires at every matching time after "now" that has not fired, in both
// passes, never before "now". Dublin and Casablanca carry the daylight-saving
// flag on the winter side, London on the summer side: the answers are the
// same. The first pass is +01:00 and the second +00:00 in all three.
TEST(TriggerNextRun, TheRepeatedHourInEveryZone) {
  // One question with a trigger of its own, set at that moment. Times are written as letter,
  // minutes and offset hours, and the offset names the pass: "H:45+01" lies in the first,
  // "H:45+00" an hour later in the second.
  struct Asked {
    std::string now;                    // "H" is the repeated hour, "P" the hour before, "N" the one after
    std::vector<std::string> expected;  // "+1 D" is the next day
  };
  // For the pattern that names the hour, the moment it was set decides about the second pass. Set
  // at H:15+01 it fires at H:30+01, and H:30+00 is then passed over in favour of the next day. Set
  // at H:45+01 it was too late for the first pass, so H:30+00 is its first fire time. The patterns
  // that leave the hour open fire in both passes either way.
  struct Pattern {
    Json args;  // "H" in a value is the repeated hour
    std::string type;
    std::vector<Asked> asked;
  };
  // clang-format off
  const std::vector<Pattern> patterns = {
      {{{"minute", 30}}, "cron", {
          {"P:45+01", {"H:30+01", "H:30+00", "N:30+00"}},
          {"H:15+01", {"H:30+01", "H:30+00", "N:30+00"}},
          {"H:45+01", {"H:30+00", "N:30+00"}},
          {"H:15+00", {"H:30+00", "N:30+00"}},
          {"H:45+00", {"N:30+00"}},
          {"N:05+00", {"N:30+00"}}}},
      {{{"minute", "*/10"}}, "cron", {
          {"P:45+01", {"P:50+01", "H:00+01", "H:10+01"}},
          {"H:15+01", {"H:20+01", "H:30+01", "H:40+01", "H:50+01", "H:00+00"}},
          {"H:45+01", {"H:50+01", "H:00+00", "H:10+00", "H:20+00"}},
          {"H:15+00", {"H:20+00", "H:30+00"}},
          {"H:45+00", {"H:50+00", "N:00+00"}},
          {"N:05+00", {"N:10+00", "N:20+00"}}}},
      {{{"hour", "H"}, {"minute", 30}}, "cron", {
          {"P:45+01", {"H:30+01", "+1 D H:30+00"}},
          {"H:15+01", {"H:30+01", "+1 D H:30+00"}},
          {"H:45+01", {"H:30+00", "+1 D H:30+00"}},
          {"H:15+00", {"H:30+00", "+1 D H:30+00"}},
          {"H:45+00", {"+1 D H:30+00"}},
          {"N:05+00", {"+1 D H:30+00"}}}},
      {{{"minutes", 30}}, "interval", {
          {"H:45+01", {"H:15+00", "H:45+00", "N:15+00"}},
          {"H:15+00", {"H:45+00", "N:15+00"}}}},
  };
  // clang-format on
  struct Zone {
    // The day holds the change and next_day the day after, when the offset is +00:00 in these
    // three zones, as the "+1 D" entries expect.
    std::string name, day, next_day;
    // The hour the zone's clock shows twice on that day: 1 in Dublin and London, 2 in Casablanca.
    // The hours before and after it are reached by subtracting or adding one, so it must stay
    // between 1 and 22.
    int hour;
  };
  for (const Zone& zone : {Zone{"Europe/Dublin", "2026-10-25", "2026-10-26", 1},
                           Zone{"Africa/Casablanca", "2026-02-15", "2026-02-16", 2},
                           Zone{"Europe/London", "2026-10-25", "2026-10-26", 1}}) {
    // "H:15+01" as a moment on the day of the change.
    const auto spelled = [&](std::string text) {
      // In London "H:15+01" becomes "2026-10-25 01:15:00+01:00": the letter gives the hour 01, the
      // three characters after it are ":15", and the rest, "+01", gets ":00" added. The offset
      // must therefore be written as a sign and two digits.
      std::string day = zone.day;
      // A prefix test: searching backwards from position 0 can only match at the start. The prefix
      // is five characters with its trailing space, so erasing five leaves "H:30+00" for the lines
      // below.
      if (text.rfind("+1 D ", 0) == 0) {
        day = zone.next_day;
        text.erase(0, 5);
      }
      // Any letter other than P and H counts as the hour after, so a mistyped letter in the table
      // would silently be read as "N".
      const int hour = text[0] == 'P' ? zone.hour - 1 : text[0] == 'H' ? zone.hour : zone.hour + 1;
      return fmt::format("{} {:02}{}:00{}:00", day, hour, text.substr(1, 3), text.substr(4));
    };
    for (const Pattern& pattern : patterns) {
      Json args = pattern.args;
      // The "H" in the table only marks the place and is no cron value, so it has to be replaced
      // before parsing. The change is made on a copy, since the same pattern serves all three
      // zones with different hours.
      if (args.contains("hour")) args["hour"] = zone.hour;
      for (const Asked& asked : pattern.asked) {
        // The loop variable `zone` hides the helper function of that name here, hence the direct
        // call to the library.
        const date::time_zone* in = date::locate_zone(zone.name);
        // The spelled text carries its offset, so this moment lies in one definite pass, which a
        // wall time in the zone could not express.
        const TimePoint now = at(spelled(asked.now));
        // The moment asked is also the anchor. That tells the trigger whether the first pass came
        // before the task was set, on which the second pass of the hourly-named pattern depends.
        const Trigger trigger = Trigger::parse(pattern.type, args, nullptr, nullptr, in, now);
        std::optional<TimePoint> previous;
        for (const std::string& expected : asked.expected) {
          const std::optional<TimePoint> fire = trigger.next_fire_time(previous, previous.value_or(now));
          // Inside the test body ASSERT ends the whole test, so after an empty answer the
          // remaining questions, patterns and zones are not run.
          ASSERT_TRUE(fire);
          EXPECT_EQ(shown(fire, in), shown(at(spelled(expected)), in))
              << zone.name << " " << args.dump() << " asked at " << spelled(asked.now);
          // Compares instants with the moment the task was set, not with the previous fire time.
          // An answer from the wrong pass would be an hour off, and from the second pass the first
          // one lies before "now".
          EXPECT_GE(*fire, now);
          previous = fire;
        }
      }
    }
  }
}

// A naive time in the repeated hour is its first occurrence after the moment
// it was given, else its first: a start or run date set during the first
// pass, after that occurrence, takes the second.
TEST(TriggerNextRun, ANaiveTimeInTheRepeatedHour) {
  // In the second row "now" is 01:45 in Dublin's first pass, 00:45Z. The first 01:30 was at 00:30Z
  // and is gone, the second comes at 01:30Z, so the run date takes +00:00. In the first row "now"
  // is 00:10, both occurrences are ahead and the first is taken. The Casablanca row then shows an
  // hourly interval running at 02:30 in both passes, since it counts elapsed time.
  const Json null;
  // clang-format off
  const std::vector<NextRunCase> cases = {
      {"a run date given before the repeated hour", "date", {{"run_date", "2026-10-25 01:30:00"}}, null, null,
       "Europe/Dublin", "2026-10-25 00:10:00", {"2026-10-25 01:30:00+01:00", "nothing"}},
      {"a run date given after its first occurrence", "date", {{"run_date", "2026-10-25 01:30:00"}}, null, null,
       "Europe/Dublin", "2026-10-25 01:45:00", {"2026-10-25 01:30:00+00:00", "nothing"}},
      {"a start date given after its first occurrence", "interval", {{"hours", 1}}, "2026-10-25 01:30:00", null,
       "Europe/London", "2026-10-25 01:45:00", {"2026-10-25 01:30:00+00:00", "2026-10-25 02:30:00+00:00"}},
      {"a start date given before the repeated hour", "interval", {{"hours", 1}}, "2026-02-15 02:30:00", null,
       "Africa/Casablanca", "2026-02-15 00:10:00", {"2026-02-15 02:30:00+01:00", "2026-02-15 02:30:00+00:00"}},
  };
  // clang-format on
  for (const auto& c : cases) expect_runs(c);
}

// After the zone files' last listed change (2037) the zones' rules go on:
// July 4th at noon is daylight-saving time in New York and Berlin, January
// 4th in Sydney, in 2040 and in 2090.
TEST(TriggerNextRun, DaylightSavingTimeInEveryYear) {
  // The month is one in which the zone has daylight-saving time, and the offset is the one in
  // force then. Two digits are needed because the month is pasted into date texts; std::stoi turns
  // "07" into 7 for the cron argument.
  struct Zone {
    std::string name, month, offset;
  };
  for (const Zone& zone : {Zone{"America/New_York", "07", "-04:00"}, Zone{"Europe/Berlin", "07", "+02:00"},
                           Zone{"Australia/Sydney", "01", "+11:00"}}) {
    for (const std::string year : {"2040", "2090"}) {
      // Left without an offset so that the trigger has to find it; the expected value is the same
      // text with the daylight-saving offset added. A zone that stayed on winter time would be an
      // hour off.
      const std::string noon = year + "-" + zone.month + "-04 12:00:00";
      // Seven elapsed days later the offset is unchanged, so the wall time is noon again.
      const std::string week_later = year + "-" + zone.month + "-11 12:00:00" + zone.offset;
      const Json null;
      // The same noon is reached in three ways: read from a run date, read from a start date, and
      // computed from cron fields. The cron row pins the year, so it fires once and then ends.
      const std::vector<NextRunCase> cases = {
          {"date", "date", {{"run_date", noon}}, null, null, zone.name, year + "-01-01 00:00:00",
           {noon + zone.offset, "nothing"}},
          {"interval", "interval", {{"weeks", 1}}, noon, null, zone.name, year + "-01-01 00:00:00",
           {noon + zone.offset, week_later}},
          {"cron", "cron", {{"year", std::stoi(year)}, {"month", std::stoi(zone.month)}, {"day", 4}, {"hour", 12}},
           null, null, zone.name, year + "-01-01 00:00:00", {noon + zone.offset, "nothing"}},
      };
      for (const auto& c : cases) expect_runs(c);
    }
  }
  // The example, and both sides of New York's changes in 2040.
  const Json null;
  // Noon at -04:00 is 16:00Z. With the winter offset of -05:00 the answer would be 17:00Z, so this
  // row fails if daylight-saving time is lost after 2037.
  expect_runs({"New York, 4 July 2040", "cron", {{"year", 2040}, {"month", 7}, {"day", 4}, {"hour", 12}}, null, null,
               "America/New_York", "2040-01-01 00:00:00", {"2040-07-04 16:00:00Z"}});
  // The clocks go forward on 11 March 2040, so 02:30 is skipped that day and fires at 03:30-04:00;
  // the day after, 02:30 exists again.
  expect_runs({"New York's changes in 2040", "cron", {{"hour", 2}, {"minute", 30}}, null, null, "America/New_York",
               "2040-03-10 12:00:00", {"2040-03-11 03:30:00-04:00", "2040-03-12 02:30:00-04:00"}});
  // The two expected times look alike apart from the offset and lie one hour apart: 05:30Z in the
  // first pass and 06:30Z in the second.
  expect_runs({"New York's fall back in 2040", "cron", {{"minute", 30}}, null, null, "America/New_York",
               "2040-11-04 00:45:00", {"2040-11-04 01:30:00-04:00", "2040-11-04 01:30:00-05:00"}});
}

// A start_date sets the grid even when it has passed: every 5 hours from 00:00 gives 05:00, 10:00
// and 15:00, so at 10:30 the next is 15:00. Parts are summed before use: a week, half a day and
// 0.25 seconds lead from 18 April 10:30 to 25 April 22:30:00.25. A date trigger differs from the
// others in that its first answer may lie before "now"; once it has fired it ends. Both bounds
// include their own moment.
TEST(TriggerNextRun, IntervalAndDate) {
  const Json null;
  // clang-format off
  const std::vector<NextRunCase> cases = {
      {"every hour from when it was set", "interval", {{"hours", 1}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 11:30:00Z", "2026-04-18 12:30:00Z"}},
      {"every 15 minutes", "interval", {{"minutes", 15}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 10:45:00Z", "2026-04-18 11:00:00Z"}},
      {"every hour for today", "interval", {{"hours", 1}}, null, "2026-04-18 13:00:00", "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 11:30:00Z", "2026-04-18 12:30:00Z", "nothing"}},
      {"a future start_date is the first run", "interval", {{"days", 1}}, "2026-05-01 08:00:00", null, "UTC",
       "2026-04-18 10:30:00", {"2026-05-01 08:00:00Z", "2026-05-02 08:00:00Z"}},
      {"a past start_date keeps its rhythm", "interval", {{"hours", 5}}, "2026-04-18 00:00:00", null, "UTC",
       "2026-04-18 10:30:00", {"2026-04-18 15:00:00Z", "2026-04-18 20:00:00Z"}},
      {"parts add up, fractions too", "interval", {{"weeks", 1}, {"days", 0.5}, {"seconds", 0.25}}, null, null,
       "UTC", "2026-04-18 10:30:00", {"2026-04-25 22:30:00.25Z", "2026-05-03 10:30:00.5Z"}},
      {"in five minutes", "date", {{"run_date", "2026-04-18 10:35:00"}}, null, null, "UTC", "2026-04-18 10:30:00",
       {"2026-04-18 10:35:00Z", "nothing"}},
      {"a passed run_date is still the next run", "date", {{"run_date", "2026-04-18 10:00:00"}}, null, null, "UTC",
       "2026-04-18 10:30:00", {"2026-04-18 10:00:00Z"}},
      {"a run_date on end_date fires", "date", {{"run_date", "2026-04-18 10:35:00"}}, "2026-04-18 10:35:00",
       "2026-04-18 10:35:00", "UTC", "2026-04-18 10:30:00", {"2026-04-18 10:35:00Z"}},
      {"a run_date before start_date never fires", "date", {{"run_date", "2026-04-18 10:35:00"}}, "2026-04-19",
       null, "UTC", "2026-04-18 10:30:00", {"nothing"}},
      {"a run_date after end_date never fires", "date", {{"run_date", "2026-04-18 10:35:00"}}, null,
       "2026-04-18 10:34:59", "UTC", "2026-04-18 10:30:00", {"nothing"}},
  };
  // clang-format on
  for (const auto& c : cases) expect_runs(c);
}

TEST(Trigger, KeepsTheBoundsAndRunDateAsParsed) {
  const date::time_zone* london = zone("Europe/London");
  const Trigger date_trigger = Trigger::parse("date", {{"run_date", "2026-04-18 10:35:00"}}, "2026-04-01", nullptr,
                                              london, at("2026-04-18 10:30:00Z"));
  // London is at +01:00 in April, so the wall time 10:35 is stored as 09:35Z.
  EXPECT_EQ(date_trigger.run_date(), at("2026-04-18 09:35:00Z"));
  // A date without a clock time means midnight in the zone, 00:00+01:00 on 1 April, which is still
  // 31 March in UTC.
  EXPECT_EQ(date_trigger.start_date(), at("2026-03-31 23:00:00Z"));
  EXPECT_EQ(date_trigger.end_date(), std::nullopt);
  const Trigger interval =
      Trigger::parse("interval", {{"hours", 1}}, nullptr, "2026-04-19 00:00:00", london, at("2026-04-18 10:30:00Z"));
  // The interval counts from the moment it was set, but that anchor is not reported as a
  // start_date: the accessor returns only a bound that was given.
  EXPECT_EQ(interval.start_date(), std::nullopt);
  EXPECT_EQ(interval.end_date(), at("2026-04-18 23:00:00Z"));
  EXPECT_EQ(interval.run_date(), std::nullopt);
}

// Messages are compared whole, so changing any wording in the parser means changing its row here.
// They begin with the path of the argument at fault, such as trigger_args.hour or run_date, and
// where a value is quoted it appears as it was given.
TEST(Trigger, RefusesWhatItCannotUse) {
  struct Case {
    std::string type;
    Json args;
    Json start_date;
    Json end_date;
    std::string error;
  };
  const Json null;
  // clang-format off
  const std::vector<Case> cases = {
      {"weekly", Json::object(), null, null, "trigger_type: 'weekly' is not one of date, interval, cron"},
      {"cron", Json::array(), null, null, "trigger_args: expected a map, got a list"},
      {"cron", Json::object(), null, null,
       "trigger_args: a cron trigger needs at least one of year, month, day, week, day_of_week, hour, minute, second"},
      {"cron", {{"hour", nullptr}}, null, null,
       "trigger_args: a cron trigger needs at least one of year, month, day, week, day_of_week, hour, minute, second"},
      {"cron", {{"hour", 9}, {"timezone", "UTC"}}, null, null,
       "trigger_args: 'timezone' is not a key of a cron trigger (year, month, day, week, day_of_week, hour, minute, "
       "second)"},
      {"cron", {{"hour", 25}}, null, null, "trigger_args.hour: 25 is outside 0-23"},
      {"cron", {{"hour", -1}}, null, null, "trigger_args.hour: -1 is outside 0-23"},
      {"cron", {{"week", 0}}, null, null, "trigger_args.week: 0 is outside 1-53"},
      {"cron", {{"year", 1969}}, null, null, "trigger_args.year: 1969 is outside 1970-2100"},
      {"cron", {{"year", 2101}}, null, null, "trigger_args.year: 2101 is outside 1970-2100"},
      {"cron", {{"year", "2027-9999"}}, null, null, "trigger_args.year: 9999 is outside 1970-2100"},
      {"cron", {{"second", "*/10"}}, null, null,
       "trigger_args.second: '*/10' allows 6 seconds of each minute, but a task fires at most once a minute; give "
       "one second (such as 0) or leave it out"},
      {"cron", {{"minute", "*"}, {"second", "*"}}, null, null,
       "trigger_args.second: '*' allows 60 seconds of each minute, but a task fires at most once a minute; give one "
       "second (such as 0) or leave it out"},
      {"cron", {{"second", "0,30"}}, null, null,
       "trigger_args.second: '0,30' allows 2 seconds of each minute, but a task fires at most once a minute; give "
       "one second (such as 0) or leave it out"},
      {"cron", {{"hour", true}}, null, null, "trigger_args.hour: expected a number or a text, got True"},
      {"cron", {{"hour", Json::array({9})}}, null, null, "trigger_args.hour: expected a number or a text, got a list"},
      {"cron", {{"hour", 9.5}}, null, null, "trigger_args.hour: 9.5 is not a whole number"},
      {"cron", {{"minute", "*/0"}}, null, null, "trigger_args.minute: a step of 0"},
      {"cron", {{"minute", "*/60"}}, null, null, "trigger_args.minute: the step 60 is larger than the range 0-59"},
      {"cron", {{"minute", "59/1"}}, null, null, "trigger_args.minute: the step 1 is larger than the range 59-59"},
      {"cron", {{"minute", "5-70"}}, null, null, "trigger_args.minute: 70 is outside 0-59"},
      {"cron", {{"hour", "17-9"}}, null, null, "trigger_args.hour: the range 17-9 runs backwards"},
      {"cron", {{"month", "dec-jan"}}, null, null, "trigger_args.month: the range dec-jan runs backwards"},
      {"cron", {{"month", "january"}}, null, null, "trigger_args.month: 'january' is not a month name"},
      {"cron", {{"day_of_week", "funday"}}, null, null, "trigger_args.day_of_week: 'funday' is not a weekday name"},
      {"cron", {{"day", "2nd xyz"}}, null, null, "trigger_args.day: 'xyz' is not a weekday name"},
      {"cron", {{"day", "every day"}}, null, null, "trigger_args.day: cannot read 'every day' as a cron expression"},
      {"cron", {{"second", ""}}, null, null, "trigger_args.second: cannot read '' as a cron expression"},
      {"cron", {{"hour", "1,,2"}}, null, null, "trigger_args.hour: cannot read '1,,2' as a cron expression"},
      {"interval", Json::object(), null, null, "trigger_args: the interval is zero"},
      {"interval", {{"hours", 0}, {"minutes", 0.0}}, null, null, "trigger_args: the interval is zero"},
      {"interval", {{"seconds", 1e-7}}, null, null, "trigger_args: the interval is zero"},
      {"interval", {{"hours", -1}}, null, null, "trigger_args.hours: -1 is negative"},
      {"interval", {{"hours", "1"}}, null, null, "trigger_args.hours: expected a number, got '1'"},
      {"interval", {{"hours", false}}, null, null, "trigger_args.hours: expected a number, got False"},
      {"interval", {{"hour", 1}}, null, null,
       "trigger_args: 'hour' is not a key of an interval trigger (weeks, days, hours, minutes, seconds)"},
      {"interval", {{"seconds", 30}}, null, null,
       "trigger_args: the interval is 30 seconds, but a task fires at most once a minute; the shortest interval is "
       "60 seconds"},
      {"interval", {{"minutes", 0.5}, {"seconds", 29.5}}, null, null,
       "trigger_args: the interval is 59.5 seconds, but a task fires at most once a minute; the shortest interval "
       "is 60 seconds"},
      {"interval", {{"seconds", 0.001}}, null, null,
       "trigger_args: the interval is 0.001 seconds, but a task fires at most once a minute; the shortest interval "
       "is 60 seconds"},
      {"interval", {{"weeks", 200'000'000}}, null, null, "trigger_args: the interval is too long"},
      {"interval", {{"weeks", 1e300}}, null, null, "trigger_args: the interval is too long"},
      {"interval", {{"weeks", 500'000}}, null, null,
       "trigger_args: the interval is too long: its first run would be after 2100"},
      {"interval", {{"weeks", 4'000}}, null, null,
       "trigger_args: the interval is too long: its first run would be after 2100"},
      {"date", Json::object(), null, null, "run_date: a date trigger needs one"},
      {"date", {{"run_date", nullptr}}, null, null, "run_date: a date trigger needs one"},
      {"date", {{"run_date", "tomorrow"}}, null, null, "run_date: cannot read 'tomorrow' as a time"},
      {"date", {{"run_date", 1776500000}}, null, null,
       "run_date: expected a text such as '2026-04-18 10:00:00', got 1776500000"},
      {"date", {{"run_date", "2026-04-18"}, {"hour", 1}}, null, null,
       "trigger_args: 'hour' is not a key of a date trigger (run_date)"},
      {"date", {{"run_date", "2101-01-01"}}, null, null,
       "run_date: '2101-01-01' is after 2100, the last year a task can be set in"},
      {"date", {{"run_date", "9999-12-31 23:59:59"}}, null, null,
       "run_date: '9999-12-31 23:59:59' is after 2100, the last year a task can be set in"},
      {"date", {{"run_date", "2100-12-31 23:30:00-01:00"}}, null, null,
       "run_date: '2100-12-31 23:30:00-01:00' is after 2100, the last year a task can be set in"},
      {"cron", {{"hour", 9}}, "2150-01-01", null,
       "start_date: '2150-01-01' is after 2100, the last year a task can be set in"},
      {"interval", {{"hours", 1}}, null, "2101-06-01 00:00:00",
       "end_date: '2101-06-01 00:00:00' is after 2100, the last year a task can be set in"},
      {"cron", {{"hour", 9}}, "2026-02-30", null,
       "start_date: cannot read '2026-02-30' as a time (that month has no day 30)"},
      {"cron", {{"hour", 9}}, null, "", "end_date: cannot read '' as a time"},
      {"cron", {{"hour", 9}}, "2026-05-01", "2026-04-30 23:59:59", "end_date: before start_date"},
  };
  // clang-format on
  for (const auto& c : cases) {
    try {
      // The fixed moment matters to the rows about a first run after 2100: 4,000 weeks are 28,000
      // days, nearly 77 years, which from April 2026 ends in 2102.
      Trigger::parse(c.type, c.args, c.start_date, c.end_date, zone("UTC"), at("2026-04-18 10:30:00Z"));
      // Reached only when parsing returns. It records a failure without leaving the loop, so the
      // remaining rows are still tried.
      ADD_FAILURE() << "accepted " << c.type << " " << c.args.dump();
    } catch (const TriggerError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Whatever JSON arrives, parsing refuses with TriggerError or accepts, error
// texts stay short valid UTF-8, and every fire time computed from extreme
// moments comes back.
TEST(Trigger, SurvivesHostileInput) {
  // A 1 wrapped in 2,000 lists, used as a cron field, a run date and a start date. It has the
  // wrong type in each place, and describing it in the error must neither recurse too deeply nor
  // print the nesting.
  Json deep = 1;
  for (int i = 0; i < 2'000; ++i) deep = Json::array({std::move(deep)});
  // About 1.4 million characters of valid parts. The closing "last" is needed because every
  // repeated part ends in a comma, and the text would otherwise finish with an empty part.
  std::string many_parts;
  for (int i = 0; i < 200'000; ++i) many_parts += "1-31/2,";
  many_parts += "last";
  // The value is just 5, but written with 5,000 leading zeros, far more digits than an integer
  // type holds.
  const std::string long_number = "*/" + std::string(5000, '0') + "5";
  struct Case {
    std::string type;
    Json args;
    Json start_date;
  };
  const Json null;
  // clang-format off
  const std::vector<Case> cases = {
      {"cron", {{"hour", deep}}, null},
      {"cron", {{"day", many_parts}}, null},
      {"cron", {{"minute", long_number}}, null},
      {"cron", {{"hour", 1e308}}, null},
      {"cron", {{"hour", std::nan("")}}, null},
      {"cron", {{"hour", 18'446'744'073'709'551'615u}}, null},
      {"cron", {{"day_of_week", "\xff\xfe mon"}}, null},
      {"cron", {{"day", "last \xc3"}}, null},
      {"cron", {{std::string("\xff", 1), 1}}, null},
      {"cron", {{"minute", "*"}}, "2100-12-31 23:59:59.999999"},
      {"cron", {{"second", "*"}}, null},
      {"interval", {{"seconds", std::nan("")}}, null},
      {"interval", {{"seconds", INFINITY}}, null},
      {"interval", {{"seconds", 18'446'744'073'709'551'615u}}, null},
      {"interval", {{"seconds", 1.7976931348623157e308}}, null},
      {"interval", {{"seconds", 5e-324}}, null},
      {"interval", {{"seconds", 60.000001}}, "0001-01-01 00:00:00"},
      {"interval", {{"weeks", 100'000}}, "2100-12-31 23:59:59"},
      {"interval", {{"seconds", 60}}, "2100-12-31 23:59:59"},
      {"date", {{"run_date", deep}}, null},
      {"date", {{"run_date", "9999-12-31 23:59:59.999999-23:59"}}, null},
      {"date", {{"run_date", "10000-01-01"}}, null},
      {"date", {{"run_date", std::string(1'000'000, '9')}}, null},
      {"date", {{"run_date", "2026-04-18\xff"}}, null},
      {"cron", {{"hour", 9}}, deep},
  };
  // clang-format on
  const std::vector<TimePoint> moments = {TimePoint::min(), TimePoint{}, at("2026-04-18 10:30:00Z"),
                                          at("9999-12-31 23:59:59Z"), TimePoint::max()};
  // Counts parsed triggers over both zones, up to 50 for the 25 rows, for the check at the end.
  int accepted = 0;
  for (const auto& c : cases) {
    for (const auto& zone_name : {"UTC", "America/New_York"}) {
      try {
        // moments[2] is the ordinary one, 18 April 2026, so the order of that list matters. The
        // extreme moments reach only next_fire_time, not the anchor.
        const Trigger trigger = Trigger::parse(c.type, c.args, c.start_date, nullptr, zone(zone_name), moments[2]);
        ++accepted;
        for (const TimePoint now : moments) {
          // Asks both as a first question and as one right after a fire time at "now". At
          // TimePoint::max() no later moment can be represented, not even a microsecond on, and at
          // TimePoint::min() no earlier one.
          for (const std::optional<TimePoint> previous : {std::optional<TimePoint>{}, std::optional{now}}) {
            const std::optional<TimePoint> fire = trigger.next_fire_time(previous, now);
            if (fire) {
              // The limit is 2 January and not 1 January because the last year ends on the zone's
              // clock: 2100-12-31 23:59:59 in New York is 04:59:59Z on 1 January 2101.
              EXPECT_LT(*fire, TimePoint{date::sys_days{date::year{LATEST_YEAR + 1} / 1 / 2}});
            }
          }
        }
      } catch (const TriggerError& e) {
        // Error texts quote the input, and several rows contain bytes that are not valid UTF-8, so
        // a quote copied byte for byte would fail here.
        EXPECT_TRUE(text::is_valid_utf8(e.what())) << e.what();
        // Inputs such as the run date of a million nines fail this if the message quotes them in
        // full.
        EXPECT_LT(std::string_view(e.what()).size(), 300u);
      }
    }
  }
  // Without this floor a parser that refused everything would pass, and next_fire_time would never
  // be called with the extreme moments.
  EXPECT_GE(accepted, 10);  // the long lists, lenient names and far dates are accepted
}

}  // namespace
}  // namespace kelvo::core::schedules
