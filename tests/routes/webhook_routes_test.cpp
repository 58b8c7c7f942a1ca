#include "kelvo/routes/webhook_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <httplib.h>

#include <optional>

#include "kelvo/core/logging/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvo::routes {
namespace {

TEST(OwnerCheck, ComparesTheSenderAsReceivedWithTheOwnersDigits) {
  const struct {
    const char* sender;
    const char* master;
    bool owner;
  } cases[] = {
      {"123", "+1 23", true},  {"+123", "+1 23", true},  {"23", "+1 23", true},
      {"12", "+1 23", false},  {"124", "+1 23", false},  {"123@s.whatsapp.net", "+1 23", false},
      {"123", "", false},      {"123", "no digits", false}, {" 123", "+1 23", true},
      {"123 ", "+1 23", false}, {"٣", "+1 2 ٣", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_boss(c.sender, c.master), c.owner) << c.sender << " vs " << c.master;
}

// The routes on the service's server in this process.
class RoutesTest : public ::testing::Test {
 protected:
  void serve(const std::string& host = "127.0.0.1") {
    server.emplace(webhook_routes({
        .master_number = "+1 23",
        .gateway = gateway,
        .media_reader = reader,
        .hand_off =
            [this](service::InboxMessage message, std::function<void(Status)> stored) {
              handed.emplace_back(message.sender, message.text);
              stored(accept ? Status() : Status::busy("full"));
            },
        .tell_owner = [](const std::string&, const std::string&) {},
        .owner_name = [] { return std::string("Boss"); },
        .read_settings = [] { return core::config::Settings{}; },
        .temp_dir = temp.path(),
        .kelvo_home = "/home/owner/.kelvo",
        .runs_pending = [this] { return handed.size(); },
        .health = [this] { return health; },
    }));
    ASSERT_EQ(server->start(host, 0), std::nullopt);
    port = server->port();
  }

  core::http::HttpClient http;
  core::llm::LlmGateway gateway{http, {}, "m", "w", "http://127.0.0.1:9"};
  core::media::MediaReader reader{KELVO_MEDIA_READER};
  testing::TempDir temp;
  std::optional<core::http::Server> server;
  int port = 0;
  bool accept = true;
  std::vector<std::pair<std::string, std::string>> handed;
  health::HealthFigures health;
};

TEST_F(RoutesTest, AFullQueueIsAnsweredBusyAtOnce) {
  serve();
  accept = false;
  testing::LogCapture log;
  httplib::Client client("127.0.0.1", port);
  const auto answer = client.Post("/whatsapp/incoming/text", R"({"sender": "123", "message": "hi"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, R"({"status":"busy"})");
  EXPECT_TRUE(log.contains(core::logging::Level::Warning, "Conversation queue is full"));
}

TEST_F(RoutesTest, BodiesOverTheLimitAreRefusedWhileReadingChunkedOrNot) {
  serve();
  httplib::Client client("127.0.0.1", port);
  const std::string huge(MAX_BODY_BYTES + 1, 'x');
  const auto with_length = client.Post("/whatsapp/incoming/text", huge, "application/json");
  ASSERT_TRUE(with_length);
  EXPECT_EQ(with_length->status, 413);
  size_t offered = 0;
  const auto chunked = client.Post(
      "/whatsapp/incoming/audio", {{"X-Sender", "123"}},
      [&](size_t, httplib::DataSink& sink) {
        const std::string chunk(1 << 20, 'a');
        if (offered > MAX_BODY_BYTES + (2u << 20)) return false;  // the server stopped reading long before
        offered += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      },
      "audio/ogg");
  if (chunked) {
    EXPECT_EQ(chunked->status, 413);
  }
  EXPECT_TRUE(handed.empty());
}

TEST_F(RoutesTest, AnIpv4MappedPeerIsNotLoopback) {
  if (core::http::Server({}).start("::", 0)) GTEST_SKIP() << "no IPv6 on this machine";
  serve("::");
  httplib::Client client("127.0.0.1", port);  // arrives as ::ffff:127.0.0.1
  const auto answer = client.Post("/whatsapp/incoming/text", R"({"sender": "123", "message": "hi"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, R"({"detail":"Forbidden"})");
  for (const char* path : {"/internal/config", "/internal/status"}) {
    const auto refused = client.Get(path);
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 403) << path;
  }
  EXPECT_TRUE(handed.empty());
}

// What the service bound and the channel's health, for local processes: no
// key, no message's text, and read back whole.
TEST_F(RoutesTest, StatusTellsWhatTheServiceBoundHowManyRunsWaitAndTheChannelsHealth) {
  serve();
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Post("/whatsapp/incoming/text", R"({"sender": "123", "message": "hi"})", "application/json"));
  const auto quiet = client.Get("/internal/status");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->status, 200);
  EXPECT_EQ(quiet->body, fmt::format(R"({{"owner_digits":"123","pid":{},"kelvo_home":"/home/owner/.kelvo",)"
                                     R"("runs_pending":1,"last_message_at":null,"last_delivery_at":null,)"
                                     R"("failed_deliveries_24h":0,"undelivered_messages_24h":0,"missed_reminders_24h":0}})",
                                     ::getpid()));

  const core::time::TimePoint arrived = core::time::TimePoint(date::sys_days(date::year{2026} / 4 / 18)) +
                                        std::chrono::hours(9) + std::chrono::microseconds(30'500'000);
  health = {arrived, arrived + std::chrono::minutes(2), 3, 1, 2};
  const auto answer = client.Get("/internal/status");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find(R"("last_message_at":"2026-04-18T09:00:30+00:00","last_delivery_at":)"
                              R"("2026-04-18T09:02:30+00:00","failed_deliveries_24h":3,"undelivered_messages_24h":1,)"
                              R"("missed_reminders_24h":2})"),
            std::string::npos)
      << answer->body;
  const auto status = read_internal_status(answer->body);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->owner_digits, "123");
  EXPECT_EQ(status->pid, ::getpid());
  EXPECT_EQ(status->kelvo_home, "/home/owner/.kelvo");
  EXPECT_EQ(status->runs_pending, 1u);
  const auto to_the_second = std::chrono::floor<std::chrono::seconds>(arrived);
  EXPECT_EQ(status->health, (health::HealthFigures{to_the_second, to_the_second + std::chrono::minutes(2), 3, 1, 2}));
  for (const char* other : {"", "[]", R"({"owner_digits": 123, "pid": 1, "kelvo_home": "/h", "runs_pending": 0})",
                            R"({"owner_digits": "1", "pid": 1, "kelvo_home": "/h", "runs_pending": -1})",
                            R"({"detail": "Forbidden"})"}) {
    EXPECT_FALSE(read_internal_status(other)) << other;
  }
  // An older service tells no figures, or a body holds them in another form: the rest still reads.
  const std::string bound = R"({"owner_digits": "1", "pid": 1, "kelvo_home": "/h", "runs_pending": 0)";
  for (const char* tail : {"}", R"(, "last_message_at": null, "last_delivery_at": null})",
                           R"(, "last_message_at": "yesterday", "last_delivery_at": null, "failed_deliveries_24h": 0, )"
                           R"("undelivered_messages_24h": 0, "missed_reminders_24h": 0})",
                           R"(, "last_message_at": null, "last_delivery_at": null, "failed_deliveries_24h": -1, )"
                           R"("undelivered_messages_24h": 0, "missed_reminders_24h": 0})"}) {
    const auto older = read_internal_status(bound + tail);
    ASSERT_TRUE(older) << tail;
    EXPECT_EQ(older->runs_pending, 0u);
    EXPECT_EQ(older->health, std::nullopt) << tail;
  }
}

// What the text webhook hands to the inbox for the members a bridge may add:
// a quoted text in its frame before the owner's, an edit with both of its
// texts, and a slash command as it stands either way. Members of another
// kind, or empty, are left out.
TEST(TextWebhook, HandsQuotedRepliesAndEditsToTheInboxInTheirFrames) {
  core::http::HttpClient http;
  const core::llm::LlmGateway gateway{http, {}, "m", "w", "http://127.0.0.1:9"};
  const core::media::MediaReader reader{KELVO_MEDIA_READER};
  std::vector<service::InboxMessage> handed;
  const RouteContext context{
      .master_number = "+1 23",
      .gateway = gateway,
      .media_reader = reader,
      .hand_off =
          [&](service::InboxMessage message, std::function<void(Status)> stored) {
            handed.push_back(std::move(message));
            stored(Status());
          },
  };
  const std::string long_quote(MAX_QUOTED_CODE_POINTS + 10, 'q');
  const struct {
    const char* name;
    Json body;
    std::string text;
    std::optional<std::string> edited_id = std::nullopt;
    std::string new_text = "";
  } cases[] = {
      {"plain", {{"sender", "123"}, {"message", "hi"}, {"id", "A1"}, {"shape", "unknown"}}, "hi"},
      {"quoting", {{"sender", "123"}, {"message", "remind me about this"}, {"quoted", "Dentist, 3 May 10:00"}},
       "[Replying to this earlier message:]\nDentist, 3 May 10:00\n[The reply:]\nremind me about this"},
      {"a quote that is no text, or empty", {{"sender", "123"}, {"message", "hi"}, {"quoted", 7}, {"edits", ""}}, "hi"},
      {"a long quote cut", {{"sender", "123"}, {"message", "ok"}, {"quoted", long_quote}},
       "[Replying to this earlier message:]\n" + long_quote.substr(0, MAX_QUOTED_CODE_POINTS) + "\n[The reply:]\nok"},
      {"an edit", {{"sender", "123"}, {"message", "meet at 5"}, {"id", "E1"}, {"edits", "A1"}}, "(edited) meet at 5",
       "A1", "meet at 5"},
      {"a command quoting", {{"sender", "123"}, {"message", "/s"}, {"quoted", "Dentist"}}, "/s"},
      {"a command edited", {{"sender", "123"}, {"message", " /I "}, {"edits", "A2"}}, " /I ", "A2", " /I "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handed.clear();
    std::optional<WebhookAnswer> answered;
    answer_text_message(context, c.body.dump(), [&](WebhookAnswer a) { answered = std::move(a); });
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body.dump(), R"({"status":"received"})");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].sender, "123");
    EXPECT_EQ(handed[0].text, c.text);
    EXPECT_EQ(handed[0].edit ? std::optional(handed[0].edit->bridge_id) : std::nullopt, c.edited_id);
    EXPECT_EQ(handed[0].edit ? handed[0].edit->new_text : "", c.new_text);
  }
}

}  // namespace
}  // namespace kelvo::routes
