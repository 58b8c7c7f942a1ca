/*
 * Runs ScheduleRegistry over a real SQLite file in a temporary directory, on a clock that stands
 * at 10:30 London time until a test moves it. Tests start from one valid hourly task, change a
 * field or two, and pass it through small helpers that turn a result into a record or the name of
 * its code. They then look at the outcome from up to three sides: the registry's own listing, the
 * raw row count in the table, and the captured log. Expected run times all follow from the
 * starting moment, so the hourly task is first due at 11:30.
 */
#include "kelvo/core/schedules/registry.h"

#include <gtest/gtest.h>

#include <optional>

#include "kelvo/core/logging/log.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::core::schedules {
namespace {

using testing::LogCapture;
using logging::Level;
using namespace std::chrono_literals;

constexpr const char* ZONE = "Europe/London";

// The valid base that other cases alter. It sets no start, end or fetch fields, so these come back
// as null in the record.
JobFields water_every_hour() {
  JobFields fields;
  fields.title = "Hydration Nudge";
  fields.mode = "direct";
  fields.fixed_content = "Time for water, Boss.";
  fields.trigger_type = "interval";
  fields.trigger_args = {{"hours", 1}};
  return fields;
}

JobFields at(const std::string& run_date) {
  JobFields fields = water_every_hour();
  fields.trigger_type = "date";
  fields.trigger_args = {{"run_date", run_date}};
  return fields;
}

// Database and registry are optionals so that a test can drop both and build them again over the
// same file.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { reopen(); }

  void reopen() {
    // The registry was built over *database, so it goes first; the new pair is then built in the
    // opposite order.
    registry.reset();
    database.reset();
    database.emplace(storage::database_file(home.path()));
    registry.emplace(*database, ZONE, clock);
  }
  std::string board() { return registry->get_jobs().dump(); }
  // The job record of what add_job stored, or the name of its refusal's code.
  Json add(const JobFields& fields) {
    const Result<Job> added = registry->add_job(fields);
    if (!added.ok()) return std::string(code_name(added.code()));
    return to_record(*added, registry->zone());
  }
  // "ok", or the name of the refusal's code.
  std::string update(std::int64_t id, const Json& updates) {
    return std::string(code_name(registry->update_job(id, updates).code()));
  }
  // Counts in the table itself rather than through get_jobs, so a row that the registry cannot
  // read is counted too.
  int rows() {
    return database->read([](SQLite::Database& db) { return db.execAndGet("SELECT count(*) FROM jobs").getInt(); });
  }

  // Members are destroyed in reverse order: the registry goes before the database and the clock it
  // uses, and the directory holding the file goes last.
  testing::TempDir home;
  testing::ManualClock clock{"2026-04-18 10:30:00", ZONE};
  std::optional<storage::Database> database;
  std::optional<ScheduleRegistry> registry;
  LogCapture log;
};

TEST_F(RegistryTest, AddReturnsTheRecordWithEveryFieldInOrder) {
  const Json record = add(water_every_hour());
  // Comparing the dumped text pins the order of the keys as well as their values, and shows that
  // unset fields are written as null, not left out.
  EXPECT_EQ(record.dump(),
            R"({"id":1,"title":"Hydration Nudge","mode":"direct","fixed_content":"Time for water, Boss.",)"
            R"("trigger_type":"interval","trigger_args":{"hours":1},"fetch_module":null,"fetch_args":null,)"
            R"("start_date":null,"end_date":null,"next_run_time":"2026-04-18 11:30:00"})");
  EXPECT_EQ(board(), Json::array({record}).dump());
}

TEST_F(RegistryTest, ValuesAreReadAsTheModelWritesThem) {
  JobFields briefing;
  briefing.title = "Daily AI Briefing";
  briefing.mode = "Autonomous";
  briefing.fixed_content = "Summarise the AI news.";
  briefing.trigger_type = "CRON";
  briefing.trigger_args = R"({"hour": 7, "minute": 0})";  // JSON text of a map
  briefing.fetch_module = "web_search";
  briefing.fetch_args = {{"query", "AI news today"}, {"topic", "news"}, {"days", 1}};
  briefing.start_date = "2026-04-20T06:00:00Z";  // 07:00 in London
  briefing.end_date = "2026-05-01";
  const Json record = add(briefing);
  EXPECT_EQ(record["mode"], "autonomous");
  EXPECT_EQ(record["trigger_type"], "cron");
  EXPECT_EQ(record["trigger_args"].dump(), R"({"hour":7,"minute":0})");
  EXPECT_EQ(record["fetch_args"]["query"], "AI news today");
  EXPECT_EQ(record["start_date"], "2026-04-20 07:00:00");
  EXPECT_EQ(record["end_date"], "2026-05-01 00:00:00");
  // Both bounds matter here: the clock stands at 18 April, so without start_date the next 07:00
  // would be on the 19th. A run exactly at the start counts, hence the 20th at 07:00.
  EXPECT_EQ(record["next_run_time"], "2026-04-20 07:00:00");

  JobFields llm = at("2026-04-18 10:35:00");
  llm.mode = "llm";
  llm.fetch_module = "identity";  // only autonomous tasks fetch
  // A fetch_module on a task of another mode is dropped and the task is still stored; it is not a
  // reason to refuse.
  EXPECT_EQ(add(llm)["fetch_module"], nullptr);
}

TEST_F(RegistryTest, TimesThatHavePassedAreRefusedAsPastTime) {
  JobFields ended = water_every_hour();
  ended.end_date = "2026-04-18 10:00:00";
  // The first date is one second before the clock's 10:30:00. The hourly task has a valid trigger
  // but an end_date half an hour ago, which gives the same code.
  for (const JobFields& fields : {at("2026-04-18 10:29:59"), at("2025-01-01"), ended}) {
    EXPECT_EQ(add(fields), "past time");
  }
  EXPECT_EQ(rows(), 0);
  // A passed time is an ordinary refusal on add: unlike unusable input, it leaves no error in the
  // log.
  EXPECT_TRUE(log.messages(Level::Error).empty());
  // The limit is inclusive: a run due at this very second is accepted.
  EXPECT_EQ(add(at("2026-04-18 10:30:00"))["next_run_time"], "2026-04-18 10:30:00");
}

TEST_F(RegistryTest, UnusableInputIsRefusedWithALineNamingTheFieldAndNothingIsStored) {
  struct Case {
    const char* name;
    std::function<void(JobFields&)> spoil;
    // Only a part of the line, enough to name the field or the reason.
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"unknown mode", [](JobFields& f) { f.mode = "weekly"; }, "mode: must be one of \"direct\", \"llm\", \"autonomous\", got string 'weekly'"},
      {"mode not text", [](JobFields& f) { f.mode = 3; }, "mode: must be a text, got number"},
      {"unknown trigger", [](JobFields& f) { f.trigger_type = "every"; }, "trigger_type: must be one of \"date\", \"interval\", \"cron\", got string 'every'"},
      {"no title", [](JobFields& f) { f.title = nullptr; }, "title: missing"},
      {"blank content", [](JobFields& f) { f.fixed_content = " \n"; }, "fixed_content: is blank"},
      {"args not a map", [](JobFields& f) { f.trigger_args = "[1, 2]"; }, "trigger_args: must be a map"},
      {"zero interval", [](JobFields& f) { f.trigger_args = {{"minutes", 0}}; }, "trigger_args"},
      {"bad cron", [](JobFields& f) { f.trigger_type = "cron"; f.trigger_args = {{"hour", 25}}; }, "trigger_args.hour"},
      {"bad date",
       [](JobFields& f) { f.trigger_type = "date"; f.trigger_args = {{"run_date", "tomorrow at nine"}}; },
       "run_date"},
      {"start not a time", [](JobFields& f) { f.start_date = 5; }, "start_date: must be a time text"},
      {"autonomous without fetch_module", [](JobFields& f) { f.mode = "autonomous"; }, "fetch_module: missing"},
      {"search without query",
       [](JobFields& f) { f.mode = "autonomous"; f.fetch_module = "web_search"; f.fetch_args = {{"topic", "news"}}; },
       "fetch_args.query: missing"},
      {"never runs",
       [](JobFields& f) {
         // Run date and end both lie ahead of the clock, so this is not a past time; the run falls
         // after the end, which leaves no run at all and makes the input invalid.
         f.trigger_type = "date";
         f.trigger_args = {{"run_date", "2026-05-01 09:00:00"}};
         f.end_date = "2026-04-30 00:00:00";
       },
       "the task would never run"},
  };
  for (const auto& [name, spoil, logged] : cases) {
    // A capture for this case alone, so that the count of one error below is not mixed with lines
    // from earlier cases.
    LogCapture attempt;
    JobFields fields = water_every_hour();
    spoil(fields);
    const Result<Job> refused = registry->add_job(fields);
    EXPECT_EQ(refused.code(), Code::InvalidInput) << name;
    const auto errors = attempt.messages(Level::Error);
    // An ASSERT, since errors[0] is read next and must exist.
    ASSERT_EQ(errors.size(), 1u) << name;
    EXPECT_EQ(errors[0], "Schedule not created: " + refused.status().message());
    EXPECT_NE(errors[0].find(logged), std::string::npos) << name << ": " << errors[0];
  }
  EXPECT_EQ(rows(), 0);
}

// The limit holds in the transaction that adds: the next add is refused,
// and a removal makes room again.
TEST_F(RegistryTest, KeepsAtMostMaxTasks) {
  // Ids start at 1 in a fresh database, so the task added in round i gets i + 1.
  for (std::int64_t i = 0; i < MAX_TASKS; ++i) ASSERT_EQ(add(water_every_hour())["id"], i + 1);
  EXPECT_EQ(add(water_every_hour()), "limit reached");
  EXPECT_EQ(rows(), MAX_TASKS);
  ASSERT_TRUE(registry->remove_job_by_id(7));
  // The refused add used up no id, and the freed 7 is not handed out again, so the next id is
  // MAX_TASKS + 1.
  EXPECT_EQ(add(water_every_hour())["id"], MAX_TASKS + 1);
}

TEST_F(RegistryTest, UpdateChangesFieldsAndRecomputesTheNextRunOnlyWhenTheTimingChanges) {
  add(water_every_hour());
  clock.advance(10min);
  EXPECT_EQ(update(1, {{"fixed_content", "Hydrate now!"}}), "ok");
  Json job = registry->get_jobs()[0];
  EXPECT_EQ(job["fixed_content"], "Hydrate now!");
  // The clock is at 10:40 by now; recomputing on a mere text change would have moved the run to
  // 11:40.
  EXPECT_EQ(job["next_run_time"], "2026-04-18 11:30:00");

  // Type and arguments change in one update, and they are judged together: hour and minute belong
  // to cron, not to the interval stored before.
  EXPECT_EQ(update(1, {{"trigger_type", "cron"}, {"trigger_args", {{"hour", 21}, {"minute", 0}}}}), "ok");
  job = registry->get_jobs()[0];
  EXPECT_EQ(job["trigger_type"], "cron");
  EXPECT_EQ(job["next_run_time"], "2026-04-18 21:00:00");
  EXPECT_EQ(update(2, {{"title", "nobody"}}), "not found");
}

TEST_F(RegistryTest, ARefusedUpdateLeavesTheTaskAsItWas) {
  add(water_every_hour());
  const std::string before = board();
  const std::vector<Json> refused = {
      {{"start_date", "2026-04-19 00:00:00"}},        // not an updatable field
      {{"id", 7}},                                    // nor is the id
      {{"trigger_args", {{"hours", 0}}}},             // unusable timing
      {{"mode", "autonomous"}},                       // then fetch_module is missing
      {{"end_date", "2026-04-18 09:00:00"}},          // has passed
      {{"title", "New"}, {"trigger_type", "moon"}},   // one bad field spoils all
      Json("not a map"),
  };
  for (const Json& updates : refused) {
    LogCapture attempt;
    EXPECT_NE(update(1, updates), "ok") << updates.dump();
    // The passed end_date is among these: refused in an update it logs one error, while an add
    // refused for a passed time logs none.
    EXPECT_EQ(attempt.messages(Level::Error).size(), 1u) << updates.dump();
    // Compares the whole listing, so a valid field sent along with a bad one, such as the title
    // "New", must not have been written either.
    EXPECT_EQ(board(), before) << updates.dump();
  }
}

TEST_F(RegistryTest, RemoveSaysWhetherTheTaskExistedAndIdsAreNeverReused) {
  add(water_every_hour());
  add(water_every_hour());
  // Removes the highest id on purpose: SQLite's plain row ids continue from the largest one
  // present, so this is the case where 2 could come back.
  EXPECT_TRUE(registry->remove_job_by_id(2));
  EXPECT_FALSE(registry->remove_job_by_id(2));
  EXPECT_FALSE(registry->remove_job_by_id(-1));
  EXPECT_EQ(add(water_every_hour())["id"], 3);
  EXPECT_EQ(registry->get_jobs().size(), 2u);
}

TEST_F(RegistryTest, TasksSurviveAReopenExactly) {
  add(water_every_hour());
  JobFields later = at("2026-12-25 10:00:00");
  later.title = "Präsent 🎁";
  add(later);
  const std::string before = board();
  reopen();
  // Text equality covers the non-ASCII title and the computed run times, all of which now come
  // from the file.
  EXPECT_EQ(board(), before);
  EXPECT_EQ(registry->earliest_next_run(), parse_time("2026-04-18 11:30:00", registry->zone(), "t"));
}

TEST_F(RegistryTest, ATaskThatCannotBeReadIsLoggedAndKept) {
  add(water_every_hour());
  add(at("2026-04-18 11:00:00"));
  // Spoils the stored JSON behind the registry's back, as no add or update would accept it.
  database->write([](SQLite::Database& db) { db.exec("UPDATE jobs SET trigger_args = '{oops' WHERE id = 1"); });
  EXPECT_EQ(registry->get_jobs().size(), 1u);
  EXPECT_TRUE(log.contains(Level::Error, "Task 1 cannot be read"));

  // At 12:30 both tasks are past their runs of 11:30 and 11:00, so task 1 is absent below only
  // because it cannot be read.
  clock.advance(2h);
  const auto due = registry->due_jobs(clock.now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, 2);
  EXPECT_EQ(rows(), 2) << "the unreadable task is kept";
  EXPECT_TRUE(registry->due_jobs(clock.now()).size() == 1u) << "and set aside, not met again";
  // Even a change of title alone is refused, though the title is not the damaged column.
  EXPECT_EQ(update(1, {{"title", "x"}}), "invalid input");
}

TEST_F(RegistryTest, RescheduleNeverOverwritesAChangeMadeMeanwhile) {
  add(water_every_hour());
  clock.advance(1h);
  // A copy of the task as it was when due at 11:30; the update below makes it out of date.
  const Job fired = registry->due_jobs(clock.now()).at(0);
  ASSERT_EQ(update(1, {{"trigger_args", {{"minutes", 15}}}}), "ok");  // while it fires
  // Would set 12:30 if it took effect. The changed task, now every 15 minutes from 11:30, must
  // keep its 11:45.
  registry->reschedule(fired, clock.now() + 1h);
  EXPECT_EQ(registry->get_jobs()[0]["next_run_time"], "2026-04-18 11:45:00");
  registry->reschedule(fired, std::nullopt);
  // Reporting no further run for the outdated copy must not delete the changed task either.
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace kelvo::core::schedules
