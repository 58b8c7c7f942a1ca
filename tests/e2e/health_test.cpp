// The channel's health through the built binary: deliveries the fake bridge
// refuses and then takes, as GET /internal/status and `kelvo bridge status`
// (the linked-device program and the Cloud API's alike) tell them, from the
// running service and from kelvo.db, across a kill and a clean restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/serve_fixture.h"
#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/core/schedules/trigger.h"
#include "kelvo/health/health_figures.h"

namespace kelvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HealthOnBridgePort : public ServeOnBridgePort {
 protected:
  Json status() const {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/internal/status";
    request.timeout = 10s;
    const auto answer = http_client.get(request);
    if (!answer.ok() || answer->status != 200) return Json{{"unreachable", answer.ok() ? answer->body : answer.status().message()}};
    return Json::parse(answer->body);
  }
  // `kelvo bridge status`, run to its end: what it printed.
  std::string bridge_status() {
    const fs::path output = logs / ("status" + std::to_string(++statuses));
    fs::create_directories(output);
    testing::ChildProcess command(BINARY, {"bridge", "status"}, environment(), output);
    EXPECT_EQ(command.wait(30s), 0) << command.err();
    return command.out();
  }
  // A time of the status's figures as the lines show it (TIMEZONE is UTC).
  static std::string shown(const Json& iso) {
    return core::schedules::format_time(*health::read_iso_time(iso.get<std::string>()), date::locate_zone("UTC"));
  }
  int statuses = 0;
};

TEST_F(HealthOnBridgePort, FiguresAfterDeliveriesThatFailAndSucceedSurviveAKillAndARestart) {
  bridge->reply("POST", "/send", 503, R"({"error": "not connected"})");
  auto service = start();
  EXPECT_EQ(text(R"({"sender": "123", "message": "hello", "id": "wamid.1"})")["status"], "received");
  ASSERT_TRUE(service->wait_for_err("; it waits in the outbox, trying again in 30 s")) << service->err();
  const Json refused = status();
  ASSERT_TRUE(refused["last_message_at"].is_string()) << refused;
  EXPECT_TRUE(refused["last_delivery_at"].is_null()) << refused;
  EXPECT_EQ(refused["failed_deliveries_24h"], 1) << refused;
  EXPECT_EQ(refused["undelivered_messages_24h"], 0) << refused;
  EXPECT_EQ(refused["missed_reminders_24h"], 0) << refused;
  EXPECT_THAT(refused.dump(), Not(HasSubstr("hello"))) << "never a message's text";
  EXPECT_THAT(refused.dump(), Not(HasSubstr("gsk_"))) << "never a key";

  const std::string arrived = "Last message from the owner: " + shown(refused["last_message_at"]) + " (";
  const std::string live = bridge_status();
  EXPECT_THAT(live, HasSubstr("Linked: no")) << "the linked-device program's own lines first";
  EXPECT_THAT(live, HasSubstr(arrived)) << live;
  EXPECT_THAT(live, HasSubstr("Last reply delivered: none recorded\n")) << live;
  EXPECT_THAT(live, HasSubstr("Failed deliveries in the last 24 h: 1 try the bridge did not take\n")) << live;
  EXPECT_THAT(live, HasSubstr("Missed reminders in the last 24 h: none\n")) << live;
  EXPECT_THAT(live, Not(HasSubstr("as kelvo.db last recorded it"))) << "from the running service";

  // Killed: kelvo.db holds the arrival (written with the message) and the
  // failed try (written with the outbox's commit that kept the reply).
  service->signal(SIGKILL);
  service->wait();
  const std::string killed = bridge_status();
  EXPECT_THAT(killed, HasSubstr("Health, as kelvo.db last recorded it (no kelvo serve answered for this home):\n"));
  EXPECT_THAT(killed, HasSubstr(arrived)) << killed;
  EXPECT_THAT(killed, HasSubstr("Failed deliveries in the last 24 h: 1 try the bridge did not take\n")) << killed;

  // The bridge takes it now: the waiting reply goes at the start.
  bridge->reply("POST", "/send", 200, R"({"ok": true})");
  service = start();
  ASSERT_TRUE(service->wait_for_err("went out on attempt 2")) << service->err();
  const Json delivered = status();
  EXPECT_EQ(delivered["last_message_at"], refused["last_message_at"]) << delivered;
  ASSERT_TRUE(delivered["last_delivery_at"].is_string()) << delivered;
  EXPECT_EQ(delivered["failed_deliveries_24h"], 1) << "a failure stays counted for 24 h";
  EXPECT_EQ(delivered["undelivered_messages_24h"], 0);
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Echo: hello", "Echo: hello"}));

  // A clean stop writes what the service knew; kelvo.db and the next start say the same.
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(30s), 0) << service->err();
  const std::string stopped = bridge_status();
  EXPECT_THAT(stopped, HasSubstr("as kelvo.db last recorded it"));
  EXPECT_THAT(stopped, HasSubstr("Last reply delivered: " + shown(delivered["last_delivery_at"]) + " (")) << stopped;
  service = start();
  const Json restarted = status();
  for (const char* figure : {"last_message_at", "last_delivery_at", "failed_deliveries_24h", "undelivered_messages_24h",
                             "missed_reminders_24h"}) {
    EXPECT_EQ(restarted[figure], delivered[figure]) << figure;
  }

  // The Cloud API's status, in C++, ends with the same lines.
  ASSERT_TRUE(bridge::cloud::write_cloud_settings(home.path() / "data", Json{{"WHATSAPP_PHONE_NUMBER_ID", "106540352242922"}})
                  .ok());
  const std::string cloud = bridge_status();
  EXPECT_THAT(cloud, HasSubstr("Mode: WhatsApp Cloud API, phone number id 106540352242922"));
  EXPECT_THAT(cloud, HasSubstr(arrived)) << cloud;
  EXPECT_THAT(cloud, HasSubstr("Last reply delivered: " + shown(delivered["last_delivery_at"]) + " (")) << cloud;
  EXPECT_THAT(cloud, HasSubstr("Failed deliveries in the last 24 h: 1 try the bridge did not take\n")) << cloud;
  EXPECT_THAT(cloud, Not(HasSubstr("as kelvo.db last recorded it")));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(30s), 0);
}

}  // namespace
}  // namespace kelvo::e2e
