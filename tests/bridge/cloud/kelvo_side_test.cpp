// Kelvo's side against a fake Graph API: a text inside the 24-hour window,
// the template outside it (23 h 59 m and 24 h 01 m after the last message,
// on a manual clock), the refusal without a template, typing once per
// message, and the provider's errors passed on with the token masked.
#include "kelvo/bridge/cloud/kelvo_side.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/cloud/cloud_fixtures.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::bridge::cloud {
namespace {

namespace f = fixtures;
using namespace std::chrono_literals;
using core::logging::Level;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t NOW = 1'800'000'000;
const std::string OWNER_CHAT = std::string(f::OWNER) + "@s.whatsapp.net";

std::string send_body(const std::string& text) { return Json{{"to", OWNER_CHAT}, {"text", text}}.dump(); }
std::string presence_body(const std::string& state) { return Json{{"to", OWNER_CHAT}, {"state", state}}.dump(); }

class KelvoSideTest : public ::testing::Test {
 protected:
  KelvoSideTest() { EXPECT_TRUE(windows.record_incoming(f::OWNER, "wamid.IN1", NOW).ok()); }

  f::FakeGraph graph;
  testing::TempDir home;
  testing::ManualClock clock{core::time::TimePoint{std::chrono::seconds{NOW}}};
  ChatWindows windows{home.path() / "windows.json", clock};
  core::http::HttpClient http;
};

TEST_F(KelvoSideTest, TextInsideTheWindowTemplateOutsideItAndNothingWithoutATemplate) {
  struct Case {
    std::chrono::minutes after;
    std::string template_name;
    int status;
    const char* sent_type;  // nullptr: nothing reaches the provider
  };
  const Case cases[] = {
      {23h + 59min, "", 200, "text"},
      {23h + 59min, "kelvo_reminder", 200, "text"},
      {24h + 1min, "kelvo_reminder", 200, "template"},
      {24h + 1min, "", 409, nullptr},
  };
  for (const auto& c : cases) {
    const std::size_t before = graph.posted().size();
    testing::ManualClock now{core::time::TimePoint{std::chrono::seconds{NOW}}};
    ChatWindows chats(home.path() / ("w" + std::to_string(c.after.count()) + c.template_name), now);
    ASSERT_TRUE(chats.record_incoming(f::OWNER, "wamid.IN1", NOW).ok());
    now.advance(c.after);
    const CloudSettings cloud = f::settings(graph.base_url(), c.template_name);
    const GraphClient client(http, cloud);
    const testing::LogCapture log;
    const Answer answer = KelvoSide(cloud, client, chats).send(send_body("Time for tea, Boss"));
    const std::string what = std::to_string(c.after.count()) + " min, template '" + c.template_name + "'";
    EXPECT_EQ(answer.status, c.status) << what << ": " << answer.body;
    auto posted = graph.posted();
    posted.erase(posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.sent_type == nullptr) {
      EXPECT_TRUE(posted.empty()) << what;
      EXPECT_EQ(Json::parse(answer.body)["error"], std::string(NO_TEMPLATE)) << what;
      EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{"Message to 15550001111@s.whatsapp.net not sent: "
                                                                       "outside the 24-hour window and no template is "
                                                                       "configured: see the README"})
          << what;
      continue;
    }
    ASSERT_EQ(posted.size(), 1u) << what;
    EXPECT_EQ(posted[0]["type"], c.sent_type) << what;
    EXPECT_EQ(posted[0]["to"], f::OWNER) << what;
    if (std::string(c.sent_type) == "text") {
      EXPECT_EQ(posted[0]["text"]["body"], "Time for tea, Boss") << what;
    } else {
      EXPECT_EQ(posted[0]["template"]["name"], "kelvo_reminder");
      EXPECT_EQ(posted[0]["template"]["components"][0]["parameters"][0]["text"], "Time for tea, Boss");
    }
    EXPECT_EQ(Json::parse(answer.body)["status"], "sent") << what;
    EXPECT_THAT(Json::parse(answer.body)["id"].get<std::string>(), ::testing::StartsWith("wamid.OUT")) << what;
  }
}

TEST_F(KelvoSideTest, AChatThatNeverWroteIsOutsideTheWindow) {
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  const Answer answer = KelvoSide(cloud, client, windows).send(Json{{"to", "15559998888@s.whatsapp.net"}, {"text", "hi"}}.dump());
  EXPECT_EQ(answer.status, 409);
  EXPECT_TRUE(graph.posted().empty());
}

TEST_F(KelvoSideTest, TypingIsShownOnceForEachIncomingMessageAndPausedDoesNothing) {
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  const KelvoSide side(cloud, client, windows);
  EXPECT_EQ(Json::parse(side.presence(presence_body("composing")).body)["shown"], true);
  EXPECT_EQ(Json::parse(side.presence(presence_body("composing")).body)["shown"], false);
  EXPECT_EQ(side.presence(presence_body("paused")).status, 200);
  ASSERT_TRUE(windows.record_incoming(f::OWNER, "wamid.IN2", NOW + 5).ok());
  EXPECT_EQ(side.presence(presence_body("composing")).status, 200);
  const auto posted = graph.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], Json::parse(R"({"messaging_product": "whatsapp", "status": "read", "message_id": "wamid.IN1",
                                       "typing_indicator": {"type": "text"}})"));
  EXPECT_EQ(posted[1]["message_id"], "wamid.IN2");
  const Answer stranger = side.presence(Json{{"to", "15559998888@s.whatsapp.net"}, {"state", "composing"}}.dump());
  EXPECT_EQ(Json::parse(stranger.body), Json::parse(R"({"status": "composing", "shown": false})"));
}

TEST_F(KelvoSideTest, TheProvidersErrorIsPassedOnWithTheSecretsMasked) {
  testing::FakeHttpServer& refusing = graph.server;
  refusing.reply("POST", f::FakeGraph::messages_path(), 400,
                 std::string(R"({"error": {"message": "(#131030) Recipient not allowed; token )") + f::ACCESS_TOKEN +
                     " secret " + f::APP_SECRET + R"(", "code": 131030}})");
  const CloudSettings cloud = f::settings(refusing.base_url());
  const GraphClient client(http, cloud);
  const testing::LogCapture log(cloud.secrets());
  const KelvoSide side(cloud, client, windows);
  for (const Answer& answer : {side.send(send_body("hi")), side.presence(presence_body("composing"))}) {
    EXPECT_EQ(answer.status, 502);
    EXPECT_THAT(answer.body, HasSubstr("HTTP 400: (#131030) Recipient not allowed; token …"));
    EXPECT_THAT(answer.body, Not(HasSubstr(f::ACCESS_TOKEN)));
    EXPECT_THAT(answer.body, Not(HasSubstr(f::APP_SECRET)));
  }
  for (const auto& record : log.records()) {
    EXPECT_THAT(record.message, Not(HasSubstr(f::ACCESS_TOKEN)));
    EXPECT_THAT(record.message, Not(HasSubstr(f::APP_SECRET)));
  }
  EXPECT_TRUE(log.contains(Level::Error, "Sending to 15550001111@s.whatsapp.net failed: HTTP 400"));
}

TEST_F(KelvoSideTest, BodiesThatAreNotTheBridgeClientsAre400) {
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  const KelvoSide side(cloud, client, windows);
  for (const char* body : {"", "not json", "[]", R"({"to": "15550001111@s.whatsapp.net"})",
                           R"({"to": "15550001111@g.us", "text": "x"})", R"({"to": "@s.whatsapp.net", "text": "x"})",
                           R"({"to": "1555/../1@s.whatsapp.net", "text": "x"})", R"({"to": 15550001111, "text": "x"})",
                           R"({"to": "15550001111@s.whatsapp.net", "text": 5})"}) {
    EXPECT_EQ(side.send(body).status, 400) << body;
  }
  for (const char* body : {"", R"({"to": "15550001111@s.whatsapp.net", "state": "recording"})",
                           R"({"to": "15550001111@lid", "state": "composing"})"}) {
    EXPECT_EQ(side.presence(body).status, 400) << body;
  }
  EXPECT_TRUE(graph.posted().empty());
}

}  // namespace
}  // namespace kelvo::bridge::cloud
