// How the health figures are shown, and their times' ISO form.
#include "kelvo/health/health_figures.h"

#include <gtest/gtest.h>

namespace kelvo::health {
namespace {

using namespace std::chrono_literals;

// Stored in UTC and fixed, so the ages in the expected lines do not depend on when the test runs.
const TimePoint NOW = TimePoint(date::sys_days(date::year{2026} / 4 / 18)) + 9h + 30min;  // 10:30 in London

// No figures at all gives a single line, while empty figures give the four usual lines with
// "none". A heading comes first only when figures were read from the database. Ages show two units
// and drop the rest: 2 h 12 min 55 s before 09:30 UTC is 07:17:05, shown as 08:17:05 in London and
// "2 h 12 min ago".
TEST(HealthLines, SayWhatWasRecordedAndWhereItCameFrom) {
  const date::time_zone* london = date::locate_zone("Europe/London");
  const struct {
    const char* name;
    HomeHealth health;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing recorded", {std::nullopt, Source::Database},
       {"Health: nothing recorded yet (kelvo serve keeps it in kelvo.db once it has run)"}},
      {"a quiet start",
       {HealthFigures{}, Source::Service},
       {"Last message from the owner: none recorded", "Last reply delivered: none recorded",
        "Failed deliveries in the last 24 h: none", "Missed reminders in the last 24 h: none"}},
      {"all is well",
       {HealthFigures{NOW - 2h - 13min, NOW - 2h - 12min - 55s, 0, 0, 0}, Source::Service},
       {"Last message from the owner: 2026-04-18 08:17:00 (2 h 13 min ago)",
        "Last reply delivered: 2026-04-18 08:17:05 (2 h 12 min ago)", "Failed deliveries in the last 24 h: none",
        "Missed reminders in the last 24 h: none"}},
      {"one try failed", {HealthFigures{NOW - 40s, NOW - 72h, 1, 0, 1}, Source::Service},
       {"Last message from the owner: 2026-04-18 10:29:20 (40 s ago)",
        "Last reply delivered: 2026-04-15 10:30:00 (3 d 0 h ago)",
        "Failed deliveries in the last 24 h: 1 try the bridge did not take", "Missed reminders in the last 24 h: 1"}},
      {"tries failed and messages given up", {HealthFigures{std::nullopt, std::nullopt, 12, 2, 3}, Source::Service},
       {"Last message from the owner: none recorded", "Last reply delivered: none recorded",
        "Failed deliveries in the last 24 h: 12 tries the bridge did not take, 2 messages given up",
        "Missed reminders in the last 24 h: 3"}},
      {"a message not kept without a try", {HealthFigures{std::nullopt, std::nullopt, 0, 1, 0}, Source::Service},
       {"Last message from the owner: none recorded", "Last reply delivered: none recorded",
        "Failed deliveries in the last 24 h: 1 message given up", "Missed reminders in the last 24 h: none"}},
      {"from kelvo.db", {HealthFigures{NOW - 1h, std::nullopt, 0, 0, 0}, Source::Database},
       {"Health, as kelvo.db last recorded it (no kelvo serve answered for this home):",
        "Last message from the owner: 2026-04-18 09:30:00 (1 h 0 min ago)", "Last reply delivered: none recorded",
        "Failed deliveries in the last 24 h: none", "Missed reminders in the last 24 h: none"}},
  };
  // Whole vectors are compared, so a missing, extra or reordered line fails too.
  for (const auto& c : cases) EXPECT_EQ(health_lines(c.health, NOW, london), c.lines) << c.name;
}

TEST(IsoTime, UtcToTheSecondAndBackFromAnyOffset) {
  // The fraction is cut off, not rounded: 999 ms more still gives the same second.
  EXPECT_EQ(iso_time(NOW + 999ms), "2026-04-18T09:30:00+00:00");
  EXPECT_EQ(read_iso_time("2026-04-18T09:30:00+00:00"), NOW);
  // The offset is subtracted to reach UTC: 10:30 at +01:00 is 09:30, and 04:00 at -05:30 is also
  // 09:30.
  EXPECT_EQ(read_iso_time("2026-04-18T10:30:00+01:00"), NOW);
  EXPECT_EQ(read_iso_time("2026-04-18T04:00:00-05:30"), NOW);
  // A time without an offset is rejected instead of being taken as UTC, and so are a space for the
  // T, text after a valid time, and month 13. Each gives nullopt, not an exception.
  for (const char* other : {"", "2026-04-18 09:30:00", "2026-04-18T09:30:00", "2026-04-18T09:30:00+00:00 and more",
                            "18/04/2026", "2026-13-18T09:30:00+00:00"}) {
    EXPECT_EQ(read_iso_time(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace kelvo::health
