// The service's health record: its 24-hour window and the bound on what it
// keeps, what kelvo.db holds at each moment (what a kill would leave), and
// what a store reopened on it reads back.
#include "kelvo/health/health_store.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::health {
namespace {

using namespace std::chrono_literals;
using core::time::TimePoint;

const TimePoint T0 = TimePoint(date::sys_days(date::year{2026} / 4 / 18)) + 10h + 30min;

TEST(EventCounts, CountTheMinutesWithin24HoursBeforeNow) {
  EventCounts counts;
  counts.add(Event::FailedDelivery, T0);
  counts.add(Event::FailedDelivery, T0 + 59s, 2);  // the same minute
  counts.add(Event::FailedDelivery, T0 + 1h);
  counts.add(Event::MissedReminder, T0 + 2h);
  const struct {
    const char* name;
    TimePoint now;
    std::size_t failed;
    std::size_t missed;
  } cases[] = {
      {"all within", T0 + 2h, 4, 1},
      {"the first minute's last moment", T0 + 24h - 1us, 4, 1},
      {"the first minute has left", T0 + 24h, 1, 1},
      {"one minute of the window left for the last", T0 + 25h + 59min, 0, 1},
      {"all have left", T0 + 26h, 0, 0},
      {"a clock set back before them: still counted", T0 - 1h, 4, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts.within_window(Event::FailedDelivery, c.now), c.failed) << c.name;
    EXPECT_EQ(counts.within_window(Event::MissedReminder, c.now), c.missed) << c.name;
    EXPECT_EQ(counts.within_window(Event::Undelivered, c.now), 0u) << c.name;
  }
}

TEST(EventCounts, KeepAtMostTwoWindowsOfMinutesOfEachKind) {
  EventCounts counts;
  // Three days of an event of each kind every minute, forgetting as the store does.
  for (TimePoint at = T0; at < T0 + 72h; at += 1min) {
    for (const Event event : {Event::FailedDelivery, Event::Undelivered, Event::MissedReminder}) {
      counts.add(event, at);
      counts.forget_outside(at);
    }
  }
  EXPECT_EQ(counts.minutes(), 3u * 1440u) << "the last 24 hours alone";
  EXPECT_EQ(counts.within_window(Event::Undelivered, T0 + 72h - 1min), 1440u);
  // A clock set back: what is then more than a day ahead is forgotten.
  counts.forget_outside(T0 + 25h - 1min);
  EXPECT_EQ(counts.minutes(), 3u * 60u) << "the minutes up to a day ahead stay";
  counts.forget_outside(T0);
  EXPECT_EQ(counts.minutes(), 0u);
}

// A store on a clock the test moves, and what kelvo.db holds meanwhile, read
// as `kelvo bridge status` reads it when no service runs.
class HealthStoreTest : public ::testing::Test {
 protected:
  std::optional<HealthFigures> on_disk() const { return read_home_health(home.path(), clock.now()); }
  // Moves the clock and waits until the store's thread has done what came due.
  void advance(std::chrono::microseconds by) {
    clock.advance(by);
    ASSERT_TRUE(clock.await_sleep());
  }
  // Someone else's write transaction, which the store rides along.
  void other_write() {
    database.write([](SQLite::Database& db) { db.exec("UPDATE identity SET value = value WHERE 0"); });
  }
  std::int64_t event_rows() {
    return database.read([](SQLite::Database& db) { return db.execAndGet("SELECT count(*) FROM health_events").getInt64(); });
  }

  testing::TempDir home;
  testing::ManualClock clock{T0};
  core::storage::Database database{core::storage::database_file(home.path())};
  std::optional<HealthStore> store{std::in_place, database, clock};
};

TEST_F(HealthStoreTest, AFreshDatabaseRecordsNothingYet) {
  EXPECT_EQ(store->figures(), HealthFigures{});
  EXPECT_EQ(on_disk(), HealthFigures{});
  EXPECT_EQ(read_home_health(home.path() / "elsewhere", T0), std::nullopt) << "no kelvo.db";
}

TEST_F(HealthStoreTest, AnArrivalNotedInsideACommitIsWrittenWithIt) {
  ASSERT_TRUE(clock.await_sleep());
  database.write([&](SQLite::Database&) { store->message_arrived(); });
  const HealthFigures arrived{T0, std::nullopt, 0, 0, 0};
  EXPECT_EQ(store->figures(), arrived);
  EXPECT_EQ(on_disk(), arrived) << "no write of its own was needed";
}

TEST_F(HealthStoreTest, WhatNoCommitCarriedIsWrittenAMinuteAfterItsChangeAndNotBefore) {
  ASSERT_TRUE(clock.await_sleep());
  store->delivered();
  store->happened(Event::FailedDelivery, 2);
  const HealthFigures changed{std::nullopt, T0, 2, 0, 0};
  EXPECT_EQ(store->figures(), changed) << "in memory at once";
  EXPECT_EQ(on_disk(), HealthFigures{}) << "no sync of its own for it";
  advance(59s);
  EXPECT_EQ(on_disk(), HealthFigures{});
  advance(1s);
  EXPECT_EQ(on_disk(), changed);

  // Its own writes are one a minute at most: deliveries at 80, 100 and 120 s
  // go in one, a minute after the first of them.
  for (const auto at : {80s, 100s, 120s}) {
    advance(T0 + at - clock.now());
    store->delivered();
  }
  advance(19s);
  EXPECT_EQ(on_disk()->last_delivery, T0);
  advance(1s);
  EXPECT_EQ(on_disk()->last_delivery, T0 + 120s);
  advance(1min);
  EXPECT_EQ(on_disk()->last_delivery, T0 + 120s) << "nothing changed since: nothing written";
}

TEST_F(HealthStoreTest, AnotherWriteCarriesWhatChangedAtOnce) {
  ASSERT_TRUE(clock.await_sleep());
  store->delivered();
  store->happened(Event::MissedReminder);
  other_write();
  EXPECT_EQ(on_disk(), (HealthFigures{std::nullopt, T0, 0, 0, 1}));
  EXPECT_EQ(event_rows(), 1);
}

TEST_F(HealthStoreTest, AStopWritesEverythingAndAReopenedStoreReadsItBack) {
  ASSERT_TRUE(clock.await_sleep());
  database.write([&](SQLite::Database&) { store->message_arrived(); });
  advance(10min);
  store->happened(Event::Undelivered, 3);
  store->happened(Event::FailedDelivery);
  advance(5s);
  store->delivered();
  const HealthFigures figures{T0, T0 + 10min + 5s, 1, 3, 0};
  EXPECT_NE(on_disk(), figures) << "what a kill now would leave: the last minute's changes are not on disk";
  store.reset();  // stops it
  EXPECT_EQ(on_disk(), figures);
  store.emplace(database, clock);
  EXPECT_EQ(store->figures(), figures);
  advance(24h);
  EXPECT_EQ(store->figures(), (HealthFigures{T0, T0 + 10min + 5s, 0, 0, 0})) << "the counts left the window";
}

TEST_F(HealthStoreTest, MinutesOutsideTheWindowAreForgottenOnDiskToo) {
  ASSERT_TRUE(clock.await_sleep());
  store->happened(Event::FailedDelivery);
  other_write();
  advance(25h);
  store->happened(Event::FailedDelivery);
  other_write();
  EXPECT_EQ(event_rows(), 1) << "the older minute is gone";
  EXPECT_EQ(on_disk()->failed_deliveries, 1u);
}

TEST_F(HealthStoreTest, AWriteThatFailsIsAnErrorAndTriedAgainAMinuteLater) {
  testing::LogCapture log;
  ASSERT_TRUE(clock.await_sleep());
  const std::string table = database.read([](SQLite::Database& db) {
    return db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'health_events'").getString();
  });
  database.write([](SQLite::Database& db) { db.exec("DROP TABLE health_events"); });
  store->happened(Event::FailedDelivery);
  advance(1min);
  EXPECT_EQ(log.messages(core::logging::Level::Error).size(), 1u);
  EXPECT_TRUE(log.contains(core::logging::Level::Error, "The health figures cannot be written to kelvo.db: "));
  // The table comes back behind the store's back (its rider is not on this connection).
  SQLite::Database(core::storage::database_file(home.path()), SQLite::OPEN_READWRITE).exec(table);
  advance(59s);
  EXPECT_EQ(on_disk()->failed_deliveries, 0u);
  advance(1s);
  EXPECT_EQ(on_disk()->failed_deliveries, 1u);
  EXPECT_EQ(log.messages(core::logging::Level::Error).size(), 1u);
}

TEST(ReadHomeHealth, ADatabaseFromBeforeTheFiguresHasNone) {
  testing::TempDir home;
  const auto migrations = core::storage::schema_migrations();
  { core::storage::Database older(core::storage::database_file(home.path()), migrations.first(4)); }
  EXPECT_EQ(read_home_health(home.path(), T0), std::nullopt);
  { core::storage::Database newer(core::storage::database_file(home.path())); }
  EXPECT_EQ(read_home_health(home.path(), T0), HealthFigures{}) << "brought up to date: nothing recorded yet";
  const std::filesystem::path file = core::storage::database_file(home.path());
  for (const char* left : {"-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(file.string() + left)) << "the reader leaves no " << left << " file behind";
  }
}

}  // namespace
}  // namespace kelvo::health
