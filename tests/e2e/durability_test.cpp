// What the service promised survives whatever happens to it: a message
// answered "received" runs once (or the owner is told it was cut short)
// through kills and restarts, a stop keeps its grace and loses nothing, the
// inbox is bounded in bytes, and a reminder due while the bridge is down
// reaches the owner once it is back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <set>

#include <date/date.h>

#include "e2e/serve_fixture.h"

namespace kelvo::e2e {
namespace {

using ::testing::HasSubstr;

class DurabilityOnBridgePort : public ServeOnBridgePort {
 protected:
  // A text as a bridge posts it, with its own id.
  static std::string message(int n) {
    return Json{{"sender", "123"}, {"message", "m" + std::to_string(n)}, {"id", "wamid." + std::to_string(n)}}.dump();
  }
  // Whether message n got its reply, or the notice that its run was cut short.
  static bool answered(const std::vector<std::string>& texts, int n) {
    const std::string echo = "Echo: m" + std::to_string(n);
    const std::string quoted = "\"m" + std::to_string(n) + "\"";
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      return text == echo || (text.find("I was stopped while working on your message") != std::string::npos &&
                              text.find(quoted) != std::string::npos);
    });
  }
};

TEST_F(DurabilityOnBridgePort, KilledAtRandomMomentsNoReceivedMessageIsLostOrRunTwice) {
  constexpr int MESSAGES = 150;
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 random(seed);
  std::set<int> kill_after;
  while (kill_after.size() < 6) kill_after.insert(static_cast<int>(random() % MESSAGES));

  auto service = start();
  int kills = 0;
  for (int n = 0; n < MESSAGES; ++n) {
    ASSERT_EQ(text(message(n))["status"], "received") << n;
    if (kill_after.count(n) == 0) continue;
    service->signal(SIGKILL);
    ASSERT_EQ(service->wait(), -1);
    ++kills;
    service = start();
    // The bridge never saw the answer, so it posts the message again: taken once.
    ASSERT_EQ(text(message(n))["status"], "received") << n;
  }
  ASSERT_TRUE(bridge->wait_until([&](const std::vector<testing::RecordedRequest>& requests) {
    const auto texts = texts_of(requests);
    for (int n = 0; n < MESSAGES; ++n) {
      if (!answered(texts, n)) return false;
    }
    return true;
  })) << "every message answered \"received\" runs, or the owner is told it was cut short";

  const auto texts = sent_texts();
  std::vector<int> echoed;
  for (const std::string& reply : texts) {
    if (reply.starts_with("Echo: m")) echoed.push_back(std::stoi(reply.substr(7)));
  }
  EXPECT_TRUE(std::is_sorted(echoed.begin(), echoed.end())) << "replies in the order the messages came";
  EXPECT_EQ(std::set<int>(echoed.begin(), echoed.end()).size(), echoed.size()) << "no message ran twice";
  const auto notices = std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
    return text.find("I was stopped while working on your message") != std::string::npos;
  });
  RecordProperty("kills", kills);
  RecordProperty("runs", static_cast<int>(echoed.size()));
  RecordProperty("notices", static_cast<int>(notices));
  std::cout << "kill test (seed " << seed << "): " << MESSAGES << " messages received, " << kills << " kills, "
            << echoed.size() << " runs, " << notices << " cut-short notices, " << (MESSAGES - echoed.size())
            << " told as cut short\n";
}

// SIGTERM while the model hangs: the run under way gets its grace, then
// what it waits on is cancelled; what waited runs after the restart, and
// the owner hears that the hung one was cut short.
TEST_F(DurabilityOnBridgePort, AStopUnderAHangingModelKeepsItsGraceAndLosesNothing) {
  auto service = start();
  ASSERT_EQ(text(R"({"sender": "123", "message": "slow one"})")["status"], "received");
  ASSERT_TRUE(slow_model.await_waiters(1));
  for (const char* waiting : {"after 1", "after 2", "after 3"}) {
    ASSERT_EQ(text(Json{{"sender", "123"}, {"message", waiting}}.dump())["status"], "received");
  }
  const auto asked_to_stop = std::chrono::steady_clock::now();
  service->signal(SIGTERM);
  ASSERT_TRUE(service->wait_for_err("s for the run of the message from 123 to finish"));  // what is left of 30 s
  ASSERT_EQ(service->wait(), 0) << service->err();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_to_stop).count();
  RecordProperty("stop_seconds", std::to_string(took));
  std::cout << "stop under a hanging model took " << took << " s\n";
  EXPECT_THAT(service->err(), HasSubstr("The run under way did not finish; cancelling what it waits on"));
  EXPECT_THAT(service->err(), HasSubstr("3 message(s) wait in the inbox for the next start"));
  slow_model.open();

  const size_t before = sent_texts().size();
  service = start();
  ASSERT_TRUE(sent(before + 4));
  const auto texts = sent_texts();
  const std::vector<std::string> after_restart(texts.begin() + static_cast<long>(before), texts.end());
  EXPECT_THAT(after_restart, ::testing::Contains(HasSubstr("I was stopped while working on your message \"slow one\"")));
  std::vector<std::string> echoes;
  for (const auto& reply : after_restart) {
    if (reply.starts_with("Echo: ")) echoes.push_back(reply);
  }
  EXPECT_EQ(echoes, (std::vector<std::string>{"Echo: after 1", "Echo: after 2", "Echo: after 3"}));
}

TEST_F(DurabilityOnBridgePort, ASecondSigtermStopsAtOnceAndStillLosesNothing) {
  auto service = start();
  ASSERT_EQ(text(R"({"sender": "123", "message": "slow one"})")["status"], "received");
  ASSERT_TRUE(slow_model.await_waiters(1));
  ASSERT_EQ(text(R"({"sender": "123", "message": "after"})")["status"], "received");
  service->signal(SIGTERM);
  ASSERT_TRUE(service->wait_for_err("s for the run of the message from 123 to finish"));
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(), 0) << service->err();
  EXPECT_THAT(service->err(), HasSubstr("Received SIGTERM again; stopping at once"));
  slow_model.open();
  service = start();
  ASSERT_TRUE(bridge->wait_until([&](const std::vector<testing::RecordedRequest>& requests) {
    const auto texts = texts_of(requests);
    return std::count(texts.begin(), texts.end(), "Echo: after") == 1;
  }));
}

// The inbox holds at most 64 MiB of text: beyond it, "busy", and nothing is stored.
TEST_F(DurabilityOnBridgePort, WaitingMessagesAreBoundedInBytes) {
  auto service = start();
  ASSERT_EQ(text(R"({"sender": "123", "message": "slow one"})")["status"], "received");
  ASSERT_TRUE(slow_model.await_waiters(1));
  const std::string mebibyte(1u << 20, 'x');
  int accepted = 1;
  Json answer;
  for (int n = 0; n < 100; ++n) {
    answer = text(Json{{"sender", "123"}, {"message", mebibyte}}.dump());
    if (answer["status"] != "received") break;
    ++accepted;
  }
  EXPECT_EQ(answer.dump(), R"({"status":"busy","http":503})");
  EXPECT_EQ(accepted, 64) << "the run under way and 63 MiB of messages fit in 64 MiB";
  slow_model.open();
}

// The bridge is down when a reminder is due: it waits in the outbox (the
// task is done with), and the owner gets it once the bridge is back, once:
// here at the next start, which tries what waits at once.
TEST_F(DurabilityOnBridgePort, AReminderDueWhileTheBridgeIsDownIsDeliveredOnceItIsBack) {
  model_reply = stretch_reminder_in(3s);
  auto service = start();
  ASSERT_EQ(text(R"({"sender": "123", "message": "remind me to stretch"})")["status"], "received");
  ASSERT_TRUE(sent(1));
  bridge.reset();  // down when the reminder comes due
  ASSERT_TRUE(service->wait_for_err("Message 1 to 123 was not delivered: "));
  ASSERT_TRUE(service->wait_for_err("Task 1 (Stretch) has no further run and is removed"));
  open_bridge();
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(), 0);
  service = start();
  ASSERT_TRUE(sent(1));
  EXPECT_EQ(text(R"({"sender": "123", "message": "/s"})")["status"], "received");
  ASSERT_TRUE(sent(2));
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Time to stretch!", "*Task Board*\n\n_No active tasks found._"}))
      << "delivered once, across the restart too";
}

}  // namespace
}  // namespace kelvo::e2e
