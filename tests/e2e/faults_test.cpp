// What fails around the assistant, and what it does then: the bridge
// refusing, failing or never answering; the model failing in every way it
// can; the search service gone; the database turned read-only under the
// running service; the service killed in the middle of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "e2e/serve_fixture.h"
#include "kelvo/core/interpreter/conversation.h"
#include "kelvo/core/logging/log.h"
#include "support/log_capture.h"
#include "support/resetting_listener.h"
#include "support/engine_world.h"
#include "support/run_command.h"
#include "support/waits.h"

namespace kelvo::e2e {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using core::logging::Level;

class FaultsOnBridgePort : public ServeOnBridgePort {};

// The ways the bridge leaves a reply untaken, and how the service is stopped
// while replies wait: SIGTERM, or SIGKILL with a third run under way.
enum class Fault { Refuses, Resets, TimesOut, IsDown };
struct UntakenCase {
  const char* name;
  Fault fault;
  int stop;
};
void PrintTo(const UntakenCase& untaken, std::ostream* out) { *out << untaken.name; }

class UntakenRepliesOnBridgePort : public ServeOnBridgePort, public ::testing::WithParamInterface<UntakenCase> {
 protected:
  // The bridge's port as the case has it: a fake that refuses (or hangs
  // past the time-out, then refuses), a peer that resets, or nothing.
  void break_bridge() {
    bridge.reset();
    const Fault fault = GetParam().fault;
    if (fault == Fault::Resets) resetting.emplace(whatsapp::BRIDGE_PORT);
    if (fault != Fault::Refuses && fault != Fault::TimesOut) return;
    bridge = std::make_unique<testing::FakeHttpServer>(whatsapp::BRIDGE_PORT);
    bridge->reply("POST", "/presence", 200, R"({"ok": true})");
    bridge->on("POST", "/send", [this, fault](const httplib::Request&, httplib::Response& response) {
      if (fault == Fault::TimesOut) hanging.wait();
      response.status = 503;
      response.set_content(R"({"error": "not connected"})", "application/json");
    });
  }
  void mend_bridge() {
    hanging.open();
    resetting.reset();
    bridge.reset();
    open_bridge();
  }
  // The bridge's handler waits at `hanging`: it ends before the gate does.
  ~UntakenRepliesOnBridgePort() override {
    hanging.open();
    bridge.reset();
  }

  testing::Gate hanging;
  std::optional<testing::ResettingListener> resetting;
};

// The runs go on while the bridge takes nothing; their replies wait in the
// outbox in order, and once the bridge is back they arrive once each, in
// order, across a clean stop or a kill -9 (at start, what waits is tried at
// once, so nothing here waits for a retry's 30 s).
TEST_P(UntakenRepliesOnBridgePort, ArriveOnceInOrderWhenTheBridgeIsBackAfterARestart) {
  auto service = start();
  break_bridge();
  EXPECT_EQ(text(R"({"sender": "123", "message": "first", "id": "wamid.1"})")["status"], "received");
  EXPECT_EQ(text(R"({"sender": "123", "message": "second", "id": "wamid.2"})")["status"], "received");
  ASSERT_TRUE(service->wait_for_err("Message 1 to 123 was not delivered: ")) << service->err();
  ASSERT_TRUE(service->wait_for_err("; it waits in the outbox, trying again in 30 s"));
  ASSERT_TRUE(service->wait_for_err("Message 2 to 123 waits in the outbox behind earlier ones"));
  std::vector<std::string> expected = {"Echo: first", "Echo: second"};
  if (GetParam().stop == SIGKILL) {
    EXPECT_EQ(text(R"({"sender": "123", "message": "slow third", "id": "wamid.3"})")["status"], "received");
    ASSERT_TRUE(slow_model.await_waiters(1));
    expected.push_back("I was stopped while working on your message \"slow third\"; please send it again if you "
                       "still need it.");
  }
  service->signal(GetParam().stop);
  ASSERT_EQ(service->wait(), GetParam().stop == SIGKILL ? -1 : 0);
  if (GetParam().stop == SIGTERM) {
    EXPECT_THAT(service->err(), HasSubstr("2 message(s) wait in the outbox for the next start"));
  }

  mend_bridge();
  service = start();
  ASSERT_TRUE(sent(expected.size())) << service->err();
  EXPECT_THAT(service->err(), HasSubstr("2 message(s) wait in the outbox; trying them now"));
  EXPECT_EQ(text(R"({"sender": "123", "message": "after", "id": "wamid.4"})")["status"], "received");
  expected.push_back("Echo: after");
  ASSERT_TRUE(sent(expected.size()));
  EXPECT_EQ(sent_texts(), expected) << "once each, in order";
  std::vector<std::string> keys;
  for (const auto& request : bridge->requests()) {
    if (request.path == "/send") keys.push_back(request.header("Idempotency-Key"));
  }
  std::vector<std::string> expected_keys(expected.size(), "");  // a notice, a reply sent at once: no retry
  expected_keys[0] = "kelvo-1";
  expected_keys[1] = "kelvo-2";
  EXPECT_EQ(keys, expected_keys) << "each retry carries its message's key";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UntakenRepliesOnBridgePort,
    ::testing::Values(UntakenCase{"Refuses", Fault::Refuses, SIGTERM}, UntakenCase{"Resets", Fault::Resets, SIGKILL},
                      UntakenCase{"TimesOut", Fault::TimesOut, SIGTERM}, UntakenCase{"IsDown", Fault::IsDown, SIGKILL}),
    [](const auto& test) { return std::string(test.param.name); });

// Root runs these tests, so file modes cannot make the database read-only:
// the immutable attribute can (ext4 and most local file systems). It is set
// on the database and its log, not on the shared-memory index that SQLite
// keeps mapped: a mapped page that can no longer be written is a SIGBUS for
// any program, not a database fault.
TEST_F(FaultsOnBridgePort, ADatabaseTurnedReadOnlyIsAClearErrorAndNothingHalfWritten) {
  auto service = start();
  EXPECT_EQ(text(R"({"sender": "123", "message": "before"})")["status"], "received");
  ASSERT_TRUE(sent(1));
  const fs::path db = home.path() / "data" / "kelvo.db";
  const std::string files = "'" + db.string() + "' '" + db.string() + "-wal'";
  if (testing::run_command("chattr +i " + files).exit_code != 0) GTEST_SKIP() << "no immutable attribute here";
  // Not stored, so not "received": the bridge keeps it and posts it again.
  const Json refused = text(R"({"sender": "123", "message": "writable again"})");
  testing::run_command("chattr -i " + files);
  EXPECT_EQ(refused["http"], 503) << refused.dump();
  EXPECT_EQ(refused["status"], "error");
  EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("the message cannot be stored"));
  EXPECT_THAT(service->err(), HasSubstr("ERROR    | The message from 123 cannot be stored, so it was refused: "));
  EXPECT_EQ(sent_texts().size(), 1u) << "nothing ran";

  EXPECT_EQ(text(R"({"sender": "123", "message": "writable again"})")["status"], "received");
  ASSERT_TRUE(sent(2));
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(), 0);
  const auto stored = testing::run_command("sqlite3 '" + db.string() + "' 'PRAGMA integrity_check; SELECT content FROM messages ORDER BY id'");
  if (stored.exit_code == 0) {
    EXPECT_EQ(stored.out, "ok\nbefore\nEcho: before\nwritable again\nEcho: writable again\n");
  }
}

TEST_F(FaultsOnBridgePort, AServiceKilledMidRunRestartsWithEverythingAndADueTaskFiresOnce) {
  model_reply = stretch_reminder_in(4s);
  auto service = start();
  EXPECT_EQ(text(R"({"sender": "123", "message": "remind me to stretch"})")["status"], "received");
  ASSERT_TRUE(sent(1));
  EXPECT_EQ(text(R"({"sender": "123", "message": "slow thoughts"})")["status"], "received");
  ASSERT_TRUE(slow_model.await_waiters(1));
  service->signal(SIGKILL);
  ASSERT_EQ(service->wait(), -1);
  EXPECT_FALSE(fs::exists(home.path() / "data" / "kelvo.db.stopped-cleanly"));

  service = start();
  ASSERT_TRUE(service->wait_for_err("Task 1 (Stretch) has no further run and is removed")) << service->err();
  size_t replies = sent_texts().size();
  EXPECT_EQ(text(R"({"sender": "123", "message": "/s"})")["status"], "received");
  ASSERT_TRUE(sent(++replies));
  EXPECT_EQ(sent_texts().back(), "*Task Board*\n\n_No active tasks found._") << "fired once, then gone";
  const auto texts = sent_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Time to stretch!"), 1);
  EXPECT_EQ(text(R"({"sender": "123", "message": "still there?"})")["status"], "received");
  ASSERT_TRUE(sent(++replies));
  EXPECT_EQ(sent_texts().back(), "Echo: still there?");
  const std::string asked = model.requests().back().body;
  EXPECT_THAT(asked, HasSubstr("remind me to stretch")) << "history from before the kill";
  EXPECT_THAT(asked, HasSubstr("slow thoughts")) << "the killed run's message was stored before it was cut";
}

// The model and the search service failing, inside the engine with time-outs
// short enough for a test; the bridge is a fake of the test's own.
class EngineFaults : public ::testing::Test {
 protected:
  EngineFaults() {
    bridge.reply("POST", "/send", 200, R"({"ok": true})");
    bridge.reply("POST", "/presence", 200, R"({"ok": true})");
  }

  ~EngineFaults() override { hung.open(); }  // before the fakes stop: none may hang at it

  // The texts the owner got for one message, with the model answering through `keys`.
  std::vector<std::string> run(const std::vector<std::string>& keys, const std::string& message = "hi",
                               const std::string& tavily_url = "http://127.0.0.1:9") {
    const size_t before = bridge.requests().size();
    testing::EngineWorld world({.model_url = model.base_url() + "/v1", .keys = keys, .bridge_port = bridge.port(),
                                .tavily_url = tavily_url, .timeouts = {1s, 1s, 1s},
                                .bridge_timeouts = {300ms, 300ms}, .master = "123", .zone = "UTC"});
    core::interpreter::handle_conversation(world.context, "123", message);
    std::vector<std::string> texts;
    const auto requests = bridge.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path == "/send") texts.push_back(Json::parse(requests[i].body)["text"]);
    }
    return texts;
  }

  testing::Gate hung;  // a party that hangs waits here until the test ends
  testing::FakeHttpServer bridge;
  testing::FakeHttpServer model;
};

TEST_F(EngineFaults, EveryWayTheModelFailsEndsInFailoverOrTheNotice) {
  const std::string notice = "I am currently unable to connect to my language engine. Please try again shortly.";
  const std::string chat = testing::chat_completion(R"({"thought": "t", "module": null, "response": "Hello."})");
  const struct {
    const char* name;
    std::function<void(const httplib::Request&, httplib::Response&)> provider;
    std::vector<std::string> sent;
  } cases[] = {
      {"429 on the first key, the second answers",
       [&](const httplib::Request& request, httplib::Response& response) {
         const bool first = request.get_header_value("Authorization") == "Bearer gsk_first_key_00000001";
         response.status = first ? 429 : 200;
         response.set_content(first ? R"({"error": {"message": "Rate limit reached"}})" : chat, "application/json");
       },
       {"Hello."}},
      {"500 for every key", [](const httplib::Request&, httplib::Response& r) { r.status = 500; }, {notice}},
      {"garbage", [](const httplib::Request&, httplib::Response& r) { r.set_content("<html>oops", "text/html"); }, {notice}},
      {"an empty body", [](const httplib::Request&, httplib::Response& r) { r.set_content("", "application/json"); }, {notice}},
      {"hanging past the time-out",
       [this](const httplib::Request&, httplib::Response& r) {
         hung.wait();
         r.set_content("{}", "application/json");
       },
       {notice}},
  };
  for (const auto& c : cases) {
    model.on("POST", "/v1/chat/completions", c.provider);
    LogCapture log;
    EXPECT_EQ(run({"gsk_first_key_00000001", "gsk_second_key_0000002"}), c.sent) << c.name;
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.message.find("key_0000"), std::string::npos) << "a key in the log: " << record.message;
    }
  }
  model.reply("POST", "/v1/chat/completions", 200, chat);
  EXPECT_EQ(run({"gsk_first_key_00000001"}), std::vector<std::string>{"Hello."}) << "and the next run is served";
}

TEST_F(EngineFaults, ABridgeThatHangsCostsOneReplyAndTheNextRunIsServed) {
  model.reply("POST", "/v1/chat/completions", 200,
              testing::chat_completion(R"({"thought": "t", "module": null, "response": "Hello."})"));
  bridge.on("POST", "/send", [this](const httplib::Request&, httplib::Response& response) {
    hung.wait();  // every reply hangs until the gate opens
    response.set_content(R"({"ok": true})", "application/json");
  });
  LogCapture log;
  run({"gsk_first_key_00000001"});
  EXPECT_TRUE(log.contains(Level::Error, "Error calling Go bridge: Operation timed out"));
  hung.open();
  EXPECT_EQ(run({"gsk_first_key_00000001"}), std::vector<std::string>{"Hello."});
}

TEST_F(EngineFaults, ASearchServiceThatIsGoneIsAnErrorTheWorkerSees) {
  std::deque<std::string> answers = {
      R"({"thought": "t", "module": "web_search", "response": ""})",
      R"({"thought": "t", "reply": "Searching...", "status": "awaiting_data", "actions": [{"module": "web_search", "command": "search", "args": {"query": "news"}}]})",
      R"({"thought": "t", "reply": "The search is down, Boss.", "status": "error", "actions": []})"};
  std::mutex mutex;
  std::string last_request;
  model.on("POST", "/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    last_request = request.body;
    response.set_content(testing::chat_completion(answers.front()), "application/json");
    answers.pop_front();
  });
  EXPECT_EQ(run({"gsk_first_key_00000001"}, "news?", "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port())),
            (std::vector<std::string>{"Searching...", "The search is down, Boss."}));
  EXPECT_THAT(last_request, HasSubstr("ERROR: Web search provider returned: cannot reach Tavily: "));
}

}  // namespace
}  // namespace kelvo::e2e
