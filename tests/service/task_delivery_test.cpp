/*
 * Runs scheduled jobs through the delivery's two steps, composing the text and then sending it,
 * against real stores and a real database, with loopback fakes at the network's edge. The tests
 * judge a job by what it leaves behind: the requests the fakes recorded and the owner's chat
 * history. A failure while composing ends the job before anything is sent, whereas a refusal by
 * the bridge still counts as delivered and leaves the message waiting in the outbox.
 */
#include "kelvo/service/task_delivery.h"

#include <gtest/gtest.h>

#include "kelvo/core/schedules/registry.h"
#include "kelvo/service/outbox.h"
#include "support/fake_http_server.h"
#include "support/fake_model.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::service {
namespace {

namespace schedules = core::schedules;

constexpr const char* ZONE = "Europe/London";
// The digits of the spaced owner number that the fixture passes in. The bridge address is built
// from them, and the chat history is kept under them, so a change to one number needs the other
// changed too.
constexpr const char* OWNER_DIGITS = "447700900123";

// A task as the registry keeps it, firing now.
schedules::Job due(const std::string& mode, const std::string& content, const Json& fetch_module = nullptr,
                   const Json& fetch_args = nullptr) {
  // One string fills both the title and the fixed content, so an expected text such as "Call Ali"
  // in the missed-reminder notice matches whichever of the two the delivery reads.
  schedules::JobFields fields;
  fields.title = content;
  fields.mode = mode;
  fields.fixed_content = content;
  fields.trigger_type = "interval";
  fields.trigger_args = {{"hours", 1}};
  // Both stay JSON null for the direct and llm jobs. Of the autonomous ones, "identity" names a
  // module without arguments and "web_search" brings its query.
  fields.fetch_module = fetch_module;
  fields.fetch_args = fetch_args;
  return schedules::make_job(fields, date::locate_zone(ZONE), core::time::TimePoint{});
}

// The delivery over real services, with the fake bridge, model and search
// service on loopback.
class TaskDeliveryTest : public ::testing::Test {
 protected:
  // The default answers let every step succeed. A test makes a step fail by calling reply again
  // for the same route, since the later answer replaces the earlier one.
  TaskDeliveryTest() {
    bridge.reply("POST", "/send", 200, R"({"ok": true})");
    model.reply("POST", "/v1/chat/completions", 200, testing::chat_completion("Composed for you, Boss."));
    tavily.reply("POST", "/search", 200,
                 R"({"answer": "Pakistan won by 5 wickets.", "results": [{"title": "Match", "url": "https://news.example/m", "content": "c"}]})");
  }

  // Lists what the bridge was asked to send, in order, including a request it answered with an
  // error.
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> texts;
    for (const auto& request : bridge.requests()) texts.push_back(Json::parse(request.body)["text"]);
    return texts;
  }
  std::vector<Json> model_requests() const {
    std::vector<Json> bodies;
    for (const auto& request : model.requests()) bodies.push_back(Json::parse(request.body));
    return bodies;
  }

  // Members are built from the top down and destroyed from the bottom up, so an initializer may
  // use only the members above it. The delivery comes last because it takes nearly all of them.
  testing::FakeHttpServer bridge;
  testing::FakeHttpServer model;
  testing::FakeHttpServer tavily;
  core::http::HttpClient http;  // after the fakes: its kept connections close first
  whatsapp::BridgeClient bridge_client{http, bridge.port()};
  testing::TempDir home;
  core::storage::Database database{core::storage::database_file(home.path())};
  core::identity::IdentityStore identity{database};
  core::memory::MemoryStore memory{database, 20};
  // The "/v1" added here and the path the gateway appends must together give the
  // /v1/chat/completions route registered on the fake. The search client gets the bare base
  // address, as its route is /search.
  core::llm::LlmGateway gateway{http, {"gsk_test_key_00000001"}, "test-model", "whisper", model.base_url() + "/v1"};
  core::web_search::SearchClient search{http, "tvly-test-key-000001", tavily.base_url()};
  testing::ManualClock clock{"2026-04-18 10:30:00", ZONE};
  core::prompts::PromptFiller filler{identity, ZONE, clock};
  OwnerNotices notices{database, identity, "+44 7700 900123", clock};
  Outbox channel{database, bridge_client, notices, clock};
  TaskDelivery delivery{
      {identity, memory, gateway, search, filler, channel, notices, "+44 7700 900123", date::locate_zone(ZONE)}};

  // Both steps, as the scheduler takes them.
  Status deliver(const schedules::Job& job) {
    // A failed compose returns its own status and send is not called, so the text is read only
    // when there is one.
    const Result<std::string> text = delivery.compose(job);
    return text.ok() ? delivery.send(job, *text) : text.status();
  }
};

TEST_F(TaskDeliveryTest, EachModeSendsItsMessageToTheOwnerAndStoresIt) {
  ASSERT_TRUE(deliver(due("direct", "Time for water, Boss.")).ok());
  ASSERT_TRUE(deliver(due("llm", "Remind Boss of the gym in one line.")).ok());
  ASSERT_TRUE(deliver(due("autonomous", "Write a Monday briefing from the profile.", "identity")).ok());
  ASSERT_TRUE(deliver(due("autonomous", "Summarise the cricket news.", "web_search",
                          {{"query", "Pakistan cricket news today"}, {"topic", "news"}, {"days", 1},
                           {"max_results", nullptr}}))
                  .ok());

  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Time for water, Boss.", "Composed for you, Boss.",
                                                    "Composed for you, Boss.", "Composed for you, Boss."}));
  for (const auto& request : bridge.requests()) {
    EXPECT_EQ(Json::parse(request.body)["to"], std::string(OWNER_DIGITS) + "@s.whatsapp.net");
  }
  const auto asked = model_requests();
  // Three requests for four jobs: the direct job's content goes out as it stands, without the
  // model. So asked[0] belongs to the llm job, asked[1] to the identity briefing and asked[2] to
  // the web search.
  ASSERT_EQ(asked.size(), 3u);
  for (const Json& body : asked) {
    const std::string system = body["messages"][0]["content"];
    EXPECT_NE(system.find("You are Kelvo, a personal AI assistant. You are speaking to Boss."), std::string::npos);
    EXPECT_NE(system.find("### ⏰ Scheduled Task"), std::string::npos);
    EXPECT_NE(system.find("Saturday, 2026-04-18"), std::string::npos) << "the date of the clock";
    EXPECT_EQ(system.find("{owner}"), std::string::npos);
  }
  EXPECT_EQ(asked[0]["messages"][1]["content"], "Remind Boss of the gym in one line.");
  EXPECT_EQ(asked[1]["messages"][1]["content"],
            "Write a Monday briefing from the profile.\n\nFETCHED DATA (identity):\n"
            R"({"bot_name": "Kelvo", "owner": "Boss", "tone": "Professional", "response_type": "Concise"})");
  // The job's content comes first, then a blank line and the data under its module's name. The
  // service's "answer" and "results" reach the model as "tavily_answer" and "raw_results".
  EXPECT_EQ(asked[2]["messages"][1]["content"],
            "Summarise the cricket news.\n\nFETCHED DATA (web_search):\n"
            R"({"tavily_answer": "Pakistan won by 5 wickets.", "raw_results": [{"title": "Match", "url": "https://news.example/m", "content": "c"}]})");
  // The null max_results is left out of the request rather than sent as null, and include_answer
  // is added to what the job asked for.
  EXPECT_EQ(tavily.requests().at(0).body,
            R"({"query": "Pakistan cricket news today", "topic": "news", "days": 1, "include_answer": true})");

  const auto stored = memory.get_history(OWNER_DIGITS);
  ASSERT_EQ(stored.size(), 4u) << "stored after each delivery";
  EXPECT_EQ(stored[0], (schema::ChatMessage{"assistant", "Time for water, Boss."}));
}

TEST_F(TaskDeliveryTest, AFailedStepIsItsReasonAndNothingIsSentOrStored) {
  model.reply("POST", "/v1/chat/completions", 503, R"({"error": {"message": "over capacity"}})");
  EXPECT_EQ(deliver(due("llm", "Cheer Boss up.")).message(), "the language model gave no message");
  // The model still answers 503 here, yet the reason is the search's: the data is fetched before
  // the model is asked.
  tavily.reply("POST", "/search", 432, R"({"detail": {"error": "Plan limit exceeded"}})");
  EXPECT_EQ(deliver(due("autonomous", "News.", "web_search", {{"query", "q"}})).message(),
            "the web search failed: HTTP 432: Plan limit exceeded");
  EXPECT_TRUE(sent_texts().empty()) << "the model's failure is never sent";
  EXPECT_TRUE(memory.get_history(OWNER_DIGITS).empty());
}

// The bridge's refusal is the outbox's to retry: the run is delivered for
// the scheduler (never sent twice by it), and the text kept as sent.
TEST_F(TaskDeliveryTest, AReminderTheBridgeDoesNotTakeWaitsInTheOutbox) {
  bridge.reply("POST", "/send", 500, R"({"error": "not logged in"})");
  EXPECT_TRUE(deliver(due("direct", "Water!")).ok());
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"Water!"});
  // One request was made and one message still waits: the refused attempt did not take it off the
  // queue.
  EXPECT_EQ(channel.waiting(), 1u);
  EXPECT_EQ(memory.get_history(OWNER_DIGITS), (std::vector<schema::ChatMessage>{{"assistant", "Water!"}}));
}

TEST_F(TaskDeliveryTest, AReminderGivenUpIsToldToTheOwnerWithTheNextMessageThatGetsThrough) {
  // Giving up sends nothing by itself. Both misses are kept until a message gets through, and the
  // times are parsed in the owner's zone so that the notice shows the same local times.
  delivery.gave_up(due("direct", "Call Ali"), schedules::parse_time(Json("2026-04-18 09:00:00"), date::locate_zone(ZONE), "t"));
  delivery.gave_up(due("direct", "Water"), schedules::parse_time(Json("2026-04-18 09:30:00"), date::locate_zone(ZONE), "t"));
  ASSERT_TRUE(deliver(due("direct", "Time for water, Boss.")).ok());
  const auto texts = sent_texts();
  // The reminder goes first and the notice follows it, with both misses joined in one message.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "While I could not reach you I missed: Call Ali (due 2026-04-18 09:00:00), Water (due 2026-04-18 09:30:00).");
  ASSERT_TRUE(deliver(due("direct", "Stretch, Boss.")).ok());
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{texts[0], texts[1], "Stretch, Boss."})) << "told once";
}

}  // namespace
}  // namespace kelvo::service
