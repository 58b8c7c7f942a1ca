#include "kelvo/core/schedules/scheduler.h"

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
  std::vector<std::string> delivered;
  Status answer;  // what each delivery answers
  Scheduler scheduler{registry, [this](const Job& job) {
                        std::lock_guard lock(mutex);
                        delivered.push_back(job.fixed_content);
                        return answer;
                      }};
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

TEST_F(SchedulerTest, AFailedFiringIsLoggedAndTheTaskKeepsItsNextRun) {
  answer = Status::unavailable("the bridge did not take the message");
  ASSERT_TRUE(registry.add_job(task("Water!", "interval", {{"hours", 1}})).ok());
  start();
  advance(1h);
  EXPECT_TRUE(log.contains(Level::Error, "Task 1 (Water!) was not delivered: the bridge did not take the message"));
  EXPECT_EQ(registry.get_jobs()[0]["next_run_time"], "2026-04-18 12:30:00");
  advance(1h);
  EXPECT_EQ(fired().size(), 2u);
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
    Scheduler down_scheduler(down_registry, [&](const Job& job) {
      sent.push_back(job.fixed_content);
      return Status();
    });
    ASSERT_TRUE(down_registry.add_job(c.fields).ok()) << c.name;
    down_clock.advance(c.down);
    down_scheduler.start();
    ASSERT_TRUE(down_clock.await_sleep()) << c.name;
    down_scheduler.stop();
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_TRUE(run.contains(c.level, c.logged)) << c.name;
    const Json jobs = down_registry.get_jobs();
    EXPECT_EQ(jobs.empty() ? Json() : jobs[0]["next_run_time"], c.next_run) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::core::schedules
