#include "kelvo/core/schedules/scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::core::schedules {
namespace {

using core::logging::Level;
using testing::LogCapture;
using namespace std::chrono_literals;

constexpr const char* ZONE = "Europe/London";

JobFields task(const std::string& content, const std::string& trigger_type, const Json& trigger_args) {
  JobFields fields;
  fields.title = content;
  fields.mode = "direct";
  fields.fixed_content = content;
  fields.trigger_type = trigger_type;
  fields.trigger_args = trigger_args;
  return fields;
}

JobFields once(const std::string& content, const std::string& run_date) {
  return task(content, "date", {{"run_date", run_date}});
}

// The scheduler over a real database, on a clock that moves when the test
// says; a delivery that records what fired and answers as the test sets it.
class SchedulerTest : public ::testing::Test {
 protected:
  std::vector<std::string> fired() const {
    std::lock_guard lock(mutex);
    return delivered;
  }
  // Moves the clock and waits until the scheduler has fired what was due.
  void advance(std::chrono::microseconds by) {
    clock.advance(by);
    ASSERT_TRUE(clock.await_sleep());
  }
  void start() {
    scheduler.start();
    ASSERT_TRUE(clock.await_sleep());
  }

  LogCapture log;  // first, so it outlives the scheduler's thread
  testing::TempDir home;
  storage::Database database{storage::database_file(home.path())};
  testing::ManualClock clock{"2026-04-18 10:30:00", ZONE};
  ScheduleRegistry registry{database, ZONE, clock};
  mutable std::mutex mutex;
  std::vector<std::string> delivered;   // every send, in order, whatever it answered
  std::vector<std::string> given_up;    // "title at due"
  Status answer;  // what each send answers
  Status composing;  // what each compose answers when it is not ok
  Scheduler scheduler{registry, recording()};

  Delivery recording() {
    return {[this](const Job& job) -> Result<std::string> {
              if (!composing.ok()) return composing;
              return job.fixed_content;
            },
            [this](const Job&, const std::string& text) {
              std::lock_guard lock(mutex);
              delivered.push_back(text);
              return answer;
            },
            [this](const Job& job, TimePoint due, const Status&) {
              std::lock_guard lock(mutex);
              given_up.push_back(job.title + " at " + format_time(due, registry.zone()));
            }};
  }
};

TEST_F(SchedulerTest, ADateTaskFiresAtItsTimeAndIsRemoved) {
  ASSERT_TRUE(registry.add_job(once("Call Ali", "2026-04-18 10:31:00")).ok());
  start();
  advance(59s);
  EXPECT_TRUE(fired().empty());
  advance(1s);
  EXPECT_EQ(fired(), std::vector<std::string>{"Call Ali"});
  EXPECT_TRUE(registry.get_jobs().empty()) << "a date task is removed once it fired";
  EXPECT_TRUE(log.contains(Level::Info, "Task 1 (Call Ali) has no further run and is removed"));
}

TEST_F(SchedulerTest, ARepeatingTaskFiresAtEachRunAndKeepsItsNextRun) {
  ASSERT_TRUE(registry.add_job(task("Water!", "interval", {{"hours", 1}})).ok());
  ASSERT_TRUE(registry.add_job(task("Standup", "cron", {{"hour", 12}, {"minute", 0}})).ok());
  start();
  advance(1h);
  EXPECT_EQ(fired(), std::vector<std::string>{"Water!"});
  advance(1h);
  EXPECT_EQ(fired(), (std::vector<std::string>{"Water!", "Standup", "Water!"}));
  const Json jobs = registry.get_jobs();
  EXPECT_EQ(jobs[0]["next_run_time"], "2026-04-18 13:30:00");
  EXPECT_EQ(jobs[1]["next_run_time"], "2026-04-19 12:00:00");
}

TEST_F(SchedulerTest, ATaskAddedWhileItSleepsFiresOnTime) {
  start();
  ASSERT_TRUE(registry.add_job(once("Call Ali", "2026-04-18 10:31:00")).ok());
  advance(59s);
  EXPECT_TRUE(fired().empty());
  advance(1s);
  EXPECT_EQ(fired(), std::vector<std::string>{"Call Ali"});
}

// The bridge is down when a reminder is due: it is tried again with
// backoff, and reaches the owner once the bridge is back, once.
TEST_F(SchedulerTest, AFailedDeliveryIsTriedAgainWithBackoffAndDeliveredOnce) {
  answer = Status::unavailable("the bridge did not take the message");
  ASSERT_TRUE(registry.add_job(once("Call Ali", "2026-04-18 10:31:00")).ok());
  start();
  advance(1min);
  EXPECT_TRUE(log.contains(Level::Warning, "Task 1 (Call Ali) was not delivered: the bridge did not take the message; "
                                           "trying again at 2026-04-18 10:31:30"));
  EXPECT_EQ(registry.get_jobs().size(), 1u) << "kept while it is tried again";
  advance(30s);
  EXPECT_TRUE(log.contains(Level::Warning, "trying again at 2026-04-18 10:33:30"));
  answer = Status();
  advance(2min);
  EXPECT_EQ(fired(), (std::vector<std::string>{"Call Ali", "Call Ali", "Call Ali"}));
  EXPECT_TRUE(registry.get_jobs().empty()) << "removed once delivered";
  advance(1h);
  EXPECT_EQ(fired().size(), 3u) << "never again";
  EXPECT_TRUE(given_up.empty());
}

TEST_F(SchedulerTest, ADeliveryThatFailsForAnHourIsGivenUpAndTheTaskGoesOn) {
  answer = Status::unavailable("the bridge did not take the message");
  ASSERT_TRUE(registry.add_job(task("Water!", "interval", {{"hours", 2}})).ok());
  start();
  // Due at 12:30; tried then, 30 s, 2, 10 and 30 min after each try, and last at 13:30.
  for (const std::chrono::microseconds step :
       std::vector<std::chrono::microseconds>{2h, 30s, 2min, 10min, 30min, 17min + 30s, 30s}) {
    advance(step);
  }
  EXPECT_EQ(fired().size(), 6u);
  EXPECT_EQ(given_up, std::vector<std::string>{"Water! at 2026-04-18 12:30:00"});
  EXPECT_TRUE(log.contains(Level::Error, "Task 1 (Water!) was not delivered: the bridge did not take the message; "
                                         "given up after 6 attempts"));
  EXPECT_EQ(registry.get_jobs()[0]["next_run_time"], "2026-04-18 14:30:00") << "its next run comes as usual";
}

// The last try is set for the window's end, and the wake-up for it comes a
// little later on a real clock: the try is made all the same. Found more
// than RETRY_SLACK past the window (the service was down), the run is given
// up untried.
TEST(SchedulerRetryTest, TheLastTryIsMadeThoughItsWakeUpComesALittleLate) {
  struct Case {
    std::chrono::microseconds late;
    size_t sent;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {1ms, 6, "the bridge did not take the message; given up after 6 attempts"},
      {RETRY_SLACK, 6, "the bridge did not take the message; given up after 6 attempts"},
      {RETRY_SLACK + 1ms, 5, "the service was down for the rest of the hour; given up after 5 attempts"},
  };
  for (const auto& c : cases) {
    const auto name = fmt::format("{} us late", c.late.count());
    LogCapture run;
    testing::TempDir other;
    storage::Database db(storage::database_file(other.path()));
    testing::ManualClock retry_clock{"2026-04-18 10:30:00", ZONE};
    ScheduleRegistry retry_registry(db, ZONE, retry_clock);
    size_t sent = 0;
    std::vector<std::string> missed;
    Scheduler retry_scheduler(retry_registry,
                              {[](const Job& job) -> Result<std::string> { return job.fixed_content; },
                               [&](const Job&, const std::string&) {
                                 ++sent;
                                 return Status::unavailable("the bridge did not take the message");
                               },
                               [&](const Job&, TimePoint due, const Status&) {
                                 missed.push_back(format_time(due, retry_registry.zone()));
                               }});
    ASSERT_TRUE(retry_registry.add_job(task("Water!", "interval", {{"hours", 2}})).ok());
    retry_scheduler.start();
    ASSERT_TRUE(retry_clock.await_sleep()) << name;
    // Due at 12:30; tried then and after 30 s, 2, 10 and 30 min; the last try is set for 13:30.
    for (const std::chrono::microseconds step :
         std::vector<std::chrono::microseconds>{2h, 30s, 2min, 10min, 30min, 17min + 30s + c.late}) {
      retry_clock.advance(step);
      ASSERT_TRUE(retry_clock.await_sleep()) << name;
    }
    retry_scheduler.stop();
    EXPECT_EQ(sent, c.sent) << name;
    EXPECT_EQ(missed, std::vector<std::string>{"2026-04-18 12:30:00"}) << name;
    EXPECT_TRUE(run.contains(Level::Error, std::string("Task 1 (Water!) was not delivered: ") + c.logged)) << name;
    EXPECT_EQ(retry_registry.get_jobs()[0]["next_run_time"], "2026-04-18 14:30:00") << name;
  }
}

TEST_F(SchedulerTest, ARunWhoseTextWasOnItsWayWhenTheProcessDiedIsNotSentAgain) {
  ASSERT_TRUE(registry.add_job(task("Water!", "interval", {{"hours", 1}})).ok());
  clock.advance(1h);
  registry.mark_sending(registry.due_jobs(clock.now()).at(0));  // as a send under way leaves it
  start();
  EXPECT_TRUE(fired().empty());
  EXPECT_TRUE(log.contains(Level::Warning, "Task 1 (Water!): the service ended while its message due at "
                                           "2026-04-18 11:30:00 was on its way to the bridge; it is not sent again"));
  EXPECT_EQ(registry.get_jobs()[0]["next_run_time"], "2026-04-18 12:30:00");
}

// A send cut short by a stop may have reached the bridge: it is never sent again.
TEST_F(SchedulerTest, ACancelledSendMayHaveGoneAndIsNotSentAgain) {
  answer = Status::cancelled("the program is stopping");
  ASSERT_TRUE(registry.add_job(once("Call Ali", "2026-04-18 10:31:00")).ok());
  start();
  advance(1min);
  EXPECT_EQ(fired().size(), 1u);
  EXPECT_TRUE(log.contains(Level::Warning, "was on its way to the bridge; it is not sent again"));
  EXPECT_TRUE(registry.get_jobs().empty());
}

// A run the database cannot mark as on its way is not sent, nor given up:
// the round ends, as at any database failure, and is tried again a minute later.
TEST_F(SchedulerTest, ARunTheDatabaseCannotMarkIsTriedAgainAMinuteLater) {
  ASSERT_TRUE(registry.add_job(once("Call Ali", "2026-04-18 10:31:00")).ok());
  database.write([](SQLite::Database& db) {
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF sending_us ON jobs WHEN NEW.sending_us IS NOT NULL "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  });
  start();
  advance(1min);
  EXPECT_TRUE(fired().empty());
  EXPECT_TRUE(log.contains(Level::Error, "database or disk is full; trying again in a minute"));
  EXPECT_EQ(registry.get_jobs().size(), 1u);
  database.write([](SQLite::Database& db) { db.exec("DROP TRIGGER refuse"); });
  advance(1min);
  EXPECT_EQ(fired(), std::vector<std::string>{"Call Ali"});
  EXPECT_TRUE(given_up.empty());
  EXPECT_TRUE(registry.get_jobs().empty());
}

// A stop that cuts the composing short sent nothing: the run is left as it
// was, neither given up nor marked, and fires at the next start.
TEST_F(SchedulerTest, ARunWhoseComposingAStopCutShortFiresAtTheNextStart) {
  composing = Status::cancelled("the program is stopping");
  ASSERT_TRUE(registry.add_job(once("Call Ali", "2026-04-18 10:31:00")).ok());
  start();
  advance(1min);
  EXPECT_TRUE(fired().empty());
  EXPECT_TRUE(given_up.empty());
  ASSERT_EQ(registry.get_jobs().size(), 1u);
  EXPECT_EQ(registry.get_jobs()[0]["next_run_time"], "2026-04-18 10:31:00");
  scheduler.stop();
  composing = Status();
  start();
  EXPECT_EQ(fired(), std::vector<std::string>{"Call Ali"});
  EXPECT_TRUE(given_up.empty());
  EXPECT_TRUE(registry.get_jobs().empty());
  EXPECT_FALSE(log.contains(Level::Warning, "it is not sent again"));
}

// Down from 10:30 to 12:00, a task every 20 min fires its run of 11:10 (that
// of 10:50 is more than an hour late); when it fails, it is tried again
// within the hour from 11:10.
TEST_F(SchedulerTest, ALaterRunFiredForAMissedOneIsTriedAgainFromItsOwnTime) {
  answer = Status::unavailable("the bridge did not take the message");
  ASSERT_TRUE(registry.add_job(task("twenty", "interval", {{"minutes", 20}})).ok());
  clock.advance(90min);
  start();
  EXPECT_TRUE(log.contains(Level::Warning, "Task 1 (twenty) was not delivered: the bridge did not take the message; "
                                           "trying again at 2026-04-18 12:00:30"));
  EXPECT_TRUE(given_up.empty());
  answer = Status();
  advance(30s);
  EXPECT_EQ(fired().size(), 2u);
  EXPECT_TRUE(given_up.empty());
  EXPECT_EQ(registry.get_jobs()[0]["next_run_time"], "2026-04-18 12:10:00");
}

// When the clocks go back, a daily task fires once in the repeated hour and
// an hourly one in both passes, each pass an hour apart.
TEST_F(SchedulerTest, TheRepeatedHourFiresADailyTaskOnceAndAnHourlyOneTwice) {
  clock.set(parse_time(Json("2026-10-25 00:00:00+01:00"), nullptr, "now"));
  ASSERT_TRUE(registry.add_job(task("daily", "cron", {{"hour", 1}, {"minute", 30}})).ok());
  ASSERT_TRUE(registry.add_job(task("hourly", "cron", {{"minute", 30}})).ok());
  start();
  const std::vector<std::pair<std::string, size_t>> steps = {
      {"2026-10-25 00:30:00+01:00", 1}, {"2026-10-25 01:30:00+01:00", 3}, {"2026-10-25 01:30:00+00:00", 4},
      {"2026-10-25 02:30:00+00:00", 5}};
  for (const auto& [moment, count] : steps) {
    clock.set(parse_time(Json(moment), nullptr, "now"));
    ASSERT_TRUE(clock.await_sleep()) << moment;
    EXPECT_EQ(fired().size(), count) << moment;
  }
  EXPECT_EQ(fired(), (std::vector<std::string>{"hourly", "daily", "hourly", "hourly", "hourly"}));
  EXPECT_EQ(registry.get_jobs()[0]["next_run_time"], "2026-10-25 03:30:00");
  EXPECT_EQ(registry.get_jobs()[1]["next_run_time"], "2026-10-26 01:30:00");
}

// The service was down from 10:30 for `down`; the scheduler starts then.
TEST_F(SchedulerTest, RunsMissedWhileDownFireOnceWithinTheHourAndAreSkippedLater) {
  struct Case {
    const char* name;
    JobFields fields;
    std::chrono::minutes down;
    std::vector<std::string> sent;
    Level level;
    const char* logged;
    Json next_run;  // null: the task is gone
  };
  const std::vector<Case> cases = {
      {"every 10 min, 3 runs missed", task("ten", "interval", {{"minutes", 10}}), 35min, {"ten"}, Level::Info,
       "(the missed runs are coalesced)", "2026-04-18 11:10:00"},
      {"once, 55 min late", once("late", "2026-04-18 10:40:00"), 65min, {"late"}, Level::Info,
       "was due at 2026-04-18 10:40:00, 55 min 0 s ago: firing it once now", nullptr},
      {"once, 65 min late", once("too late", "2026-04-18 10:40:00"), 75min, {}, Level::Warning,
       "missed its run at 2026-04-18 10:40:00 by 1 h 5 min; skipped", nullptr},
      {"every 3 h, last run 2 h ago", task("three", "interval", {{"hours", 3}}), 5h, {}, Level::Warning,
       "missed its run at 2026-04-18 13:30:00 by 2 h 0 min", "2026-04-18 16:30:00"},
      {"every 20 min, last run 50 min late, a later one 10 min late", task("twenty", "interval", {{"minutes", 20}}),
       90min, {"twenty"}, Level::Info, "coalesced", "2026-04-18 12:10:00"},
  };
  for (const auto& c : cases) {
    LogCapture run;
    testing::TempDir other;
    storage::Database db(storage::database_file(other.path()));
    testing::ManualClock down_clock{"2026-04-18 10:30:00", ZONE};
    ScheduleRegistry down_registry(db, ZONE, down_clock);
    std::vector<std::string> sent;
    std::vector<std::string> skipped;
    Scheduler down_scheduler(down_registry, {[](const Job& job) -> Result<std::string> { return job.fixed_content; },
                                             [&](const Job&, const std::string& text) {
                                               sent.push_back(text);
                                               return Status();
                                             },
                                             nullptr,
                                             [&](const Job& job, TimePoint due) {
                                               skipped.push_back(job.title + " at " +
                                                                 format_time(due, down_registry.zone()));
                                             }});
    ASSERT_TRUE(down_registry.add_job(c.fields).ok()) << c.name;
    down_clock.advance(c.down);
    down_scheduler.start();
    ASSERT_TRUE(down_clock.await_sleep()) << c.name;
    down_scheduler.stop();
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_TRUE(run.contains(c.level, c.logged)) << c.name;
    // A skipped run is handed on, with the time it was due.
    EXPECT_EQ(skipped.size(), c.level == Level::Warning ? 1u : 0u) << c.name;
    if (!skipped.empty()) {
      const std::string due = skipped[0].substr(skipped[0].find(" at ") + 4);
      EXPECT_NE(std::string(c.logged).find("missed its run at " + due), std::string::npos) << c.name;
    }
    const Json jobs = down_registry.get_jobs();
    EXPECT_EQ(jobs.empty() ? Json() : jobs[0]["next_run_time"], c.next_run) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::core::schedules
