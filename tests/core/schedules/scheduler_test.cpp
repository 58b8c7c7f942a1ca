#include "kelvo/core/schedules/scheduler.h"

#include <gtest/gtest.h>

#include "kelvo/core/logging/log.h"
#include "kelvo/service/task_delivery.h"
#include "kelvo/whatsapp/bridge_client.h"
#include "support/log_capture.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/fake_model.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::core::schedules {
namespace {

using testing::LogCapture;
using logging::Level;
using namespace std::chrono_literals;

constexpr const char* ZONE = "Europe/London";
constexpr const char* OWNER_DIGITS = "447700900123";

JobFields task(const std::string& mode, const std::string& content, const std::string& trigger_type,
               const Json& trigger_args) {
  JobFields fields;
  fields.title = content;
  fields.mode = mode;
  fields.fixed_content = content;
  fields.trigger_type = trigger_type;
  fields.trigger_args = trigger_args;
  return fields;
}

JobFields once(const std::string& mode, const std::string& content, const std::string& run_date) {
  return task(mode, content, "date", {{"run_date", run_date}});
}

// The service's scheduler over a real database, with the fake bridge, model
// and search service on loopback and a clock that moves when the test says.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    bridge.reply("POST", "/send", 200, R"({"ok": true})");
    model.reply("POST", "/v1/chat/completions", 200, testing::chat_completion("Composed for you, Boss."));
    tavily.reply("POST", "/search", 200,
                 R"({"answer": "Pakistan won by 5 wickets.", "results": [{"title": "Match", "url": "https://news.example/m", "content": "c"}]})");
  }

  std::vector<std::string> sent_texts() const {
    std::vector<std::string> texts;
    for (const auto& request : bridge.requests()) {
      if (request.path == "/send") texts.push_back(Json::parse(request.body)["text"]);
    }
    return texts;
  }
  bool sent(size_t count) {
    return testing::eventually([&] { return sent_texts().size() >= count; });
  }
  // The user message of each request the model got.
  std::vector<Json> model_requests() const {
    std::vector<Json> bodies;
    for (const auto& request : model.requests()) bodies.push_back(Json::parse(request.body));
    return bodies;
  }
  // Waits until the scheduler has been through the registry after the clock moved.
  void settle() {
    ASSERT_TRUE(testing::eventually([&] {
      const auto next = registry.earliest_next_run();
      return !next || *next > clock.now();
    }));
  }

  LogCapture log;  // first, so it outlives the scheduler's thread
  testing::FakeHttpServer bridge;
  testing::FakeHttpServer model;
  testing::FakeHttpServer tavily;
  http::HttpClient http;
  whatsapp::BridgeClient bridge_client{http, bridge.port()};
  testing::TempDir home;
  storage::Database database{storage::database_file(home.path())};
  identity::IdentityStore identity{database};
  memory::MemoryStore memory{database, 20};
  llm::LlmGateway gateway{http, {"gsk_test_key_00000001"}, "test-model", "whisper", model.base_url() + "/v1"};
  web_search::SearchClient search{http, "tvly-test-key-000001", tavily.base_url()};
  prompts::PromptFiller filler{identity, ZONE};
  service::TaskDelivery delivery{{identity, memory, gateway, search, filler, bridge_client, "+44 7700 900123"}};
  testing::ManualClock clock{"2026-04-18 10:30:00", ZONE};
  ScheduleRegistry registry{database, ZONE, clock};
  Scheduler scheduler{registry, [this](const Job& job) { return delivery.deliver(job); }};
};

TEST_F(SchedulerTest, EachModeSendsItsMessageToTheOwnerAndStoresIt) {
  registry.add_job(once("direct", "Time for water, Boss.", "2026-04-18 10:31:00"));
  registry.add_job(once("llm", "Remind Boss of the gym in one line.", "2026-04-18 10:32:00"));
  JobFields profile = once("autonomous", "Write a Monday briefing from the profile.", "2026-04-18 10:33:00");
  profile.fetch_module = "identity";
  registry.add_job(profile);
  JobFields news = once("autonomous", "Summarise the cricket news.", "2026-04-18 10:34:00");
  news.fetch_module = "web_search";
  news.fetch_args = {{"query", "Pakistan cricket news today"}, {"topic", "news"}, {"days", 1}, {"max_results", nullptr}};
  registry.add_job(news);
  scheduler.start();
  clock.advance(5min);
  ASSERT_TRUE(sent(4));

  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Time for water, Boss.", "Composed for you, Boss.",
                                                    "Composed for you, Boss.", "Composed for you, Boss."}));
  for (const auto& request : bridge.requests()) {
    EXPECT_EQ(Json::parse(request.body)["to"], std::string(OWNER_DIGITS) + "@s.whatsapp.net");
  }
  const auto asked = model_requests();
  ASSERT_EQ(asked.size(), 3u);
  for (const Json& body : asked) {
    const std::string system = body["messages"][0]["content"];
    EXPECT_NE(system.find("You are Kelvo, a personal AI assistant. You are speaking to Boss."), std::string::npos);
    EXPECT_NE(system.find("### ⏰ Scheduled Task"), std::string::npos);
    EXPECT_EQ(system.find("{owner}"), std::string::npos);
  }
  EXPECT_EQ(asked[0]["messages"][1]["content"], "Remind Boss of the gym in one line.");
  EXPECT_EQ(asked[1]["messages"][1]["content"],
            "Write a Monday briefing from the profile.\n\nFETCHED DATA (identity):\n"
            R"({"bot_name": "Kelvo", "owner": "Boss", "tone": "Professional", "response_type": "Concise"})");
  EXPECT_EQ(asked[2]["messages"][1]["content"],
            "Summarise the cricket news.\n\nFETCHED DATA (web_search):\n"
            R"({"tavily_answer": "Pakistan won by 5 wickets.", "raw_results": [{"title": "Match", "url": "https://news.example/m", "content": "c"}]})");
  EXPECT_EQ(tavily.requests().at(0).body,
            R"({"query": "Pakistan cricket news today", "topic": "news", "days": 1, "include_answer": true})");

  ASSERT_TRUE(testing::eventually([&] { return memory.get_history(OWNER_DIGITS).size() == 4; }))
      << "stored after each delivery";
  const auto stored = memory.get_history(OWNER_DIGITS);
  EXPECT_EQ(stored[0], (schema::ChatMessage{"assistant", "Time for water, Boss."}));
  settle();
  EXPECT_TRUE(registry.get_jobs().empty()) << "a date task is removed once it fired";
}

TEST_F(SchedulerTest, ARepeatingTaskFiresAtEachRunAndKeepsItsNextRun) {
  registry.add_job(task("direct", "Water!", "interval", {{"hours", 1}}));
  registry.add_job(task("direct", "Standup", "cron", {{"hour", 12}, {"minute", 0}}));
  scheduler.start();
  clock.advance(1h);
  ASSERT_TRUE(sent(1));
  settle();
  clock.advance(1h);
  ASSERT_TRUE(sent(3));
  settle();
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Water!", "Standup", "Water!"}));
  const Json jobs = registry.get_jobs();
  EXPECT_EQ(jobs[0]["next_run_time"], "2026-04-18 13:30:00");
  EXPECT_EQ(jobs[1]["next_run_time"], "2026-04-19 12:00:00");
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
      {"every 10 min, 3 runs missed", task("direct", "ten", "interval", {{"minutes", 10}}), 35min, {"ten"},
       Level::Info, "(the missed runs are coalesced)", "2026-04-18 11:10:00"},
      {"once, 55 min late", once("direct", "late", "2026-04-18 10:40:00"), 65min, {"late"}, Level::Info,
       "was due at 2026-04-18 10:40:00, 55 min 0 s ago: firing it once now", nullptr},
      {"once, 65 min late", once("direct", "too late", "2026-04-18 10:40:00"), 75min, {}, Level::Warning,
       "missed its run at 2026-04-18 10:40:00 by 1 h 5 min; skipped", nullptr},
      {"every 3 h, last run 2 h ago", task("direct", "three", "interval", {{"hours", 3}}), 5h, {}, Level::Warning,
       "missed its run at 2026-04-18 13:30:00 by 2 h 0 min", "2026-04-18 16:30:00"},
      {"every 20 min, last run 50 min late, a later one 10 min late",
       task("direct", "twenty", "interval", {{"minutes", 20}}), 90min, {"twenty"}, Level::Info, "coalesced",
       "2026-04-18 12:10:00"},
  };
  for (const auto& c : cases) {
    LogCapture run;
    testing::TempDir other;
    storage::Database db(storage::database_file(other.path()));
    testing::ManualClock down_clock{"2026-04-18 10:30:00", ZONE};
    ScheduleRegistry down_registry(db, ZONE, down_clock);
    std::vector<std::string> fired;
    Scheduler down_scheduler(down_registry, [&](const Job& job) {
      fired.push_back(job.fixed_content);
      return Status();
    });
    down_registry.add_job(c.fields);
    down_clock.advance(c.down);
    down_scheduler.start();
    ASSERT_TRUE(testing::eventually([&] {
      const auto next = down_registry.earliest_next_run();
      return !next || *next > down_clock.now();
    })) << c.name;
    down_scheduler.stop();
    EXPECT_EQ(fired, c.sent) << c.name;
    EXPECT_TRUE(run.contains(c.level, c.logged)) << c.name;
    const Json jobs = down_registry.get_jobs();
    EXPECT_EQ(jobs.empty() ? Json() : jobs[0]["next_run_time"], c.next_run) << c.name;
  }
}

TEST_F(SchedulerTest, AFailedFiringIsLoggedAndTheTaskKeepsItsNextRun) {
  bridge.reply("POST", "/send", 500, R"({"error": "not logged in"})");
  model.reply("POST", "/v1/chat/completions", 503, R"({"error": {"message": "over capacity"}})");
  registry.add_job(task("direct", "Water!", "interval", {{"hours", 1}}));
  registry.add_job(task("llm", "Cheer Boss up.", "interval", {{"hours", 1}}));
  scheduler.start();
  clock.advance(1h);
  settle();
  EXPECT_TRUE(log.contains(Level::Error, "Task 1 (Water!) was not delivered: the bridge did not take the message"));
  EXPECT_TRUE(log.contains(Level::Error, "Task 2 (Cheer Boss up.) was not delivered: the language model gave no message"));
  EXPECT_EQ(sent_texts().size(), 1u) << "the model's failure answer is never sent";
  EXPECT_TRUE(memory.get_history(OWNER_DIGITS).empty());
  for (const Json& job : registry.get_jobs()) EXPECT_EQ(job["next_run_time"], "2026-04-18 12:30:00");

  bridge.reply("POST", "/send", 200, R"({"ok": true})");
  clock.advance(1h);
  ASSERT_TRUE(testing::eventually([&] { return memory.get_history(OWNER_DIGITS).size() == 1; }));
}

TEST_F(SchedulerTest, ATaskAddedWhileItSleepsFiresOnTime) {
  scheduler.start();
  registry.add_job(once("direct", "Call Ali", "2026-04-18 10:31:00"));
  clock.advance(59s);
  settle();
  EXPECT_TRUE(sent_texts().empty());
  clock.advance(1s);
  ASSERT_TRUE(sent(1));
}

}  // namespace
}  // namespace kelvo::core::schedules
