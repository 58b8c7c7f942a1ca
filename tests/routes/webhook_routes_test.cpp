/*
 * Checks the webhook routes at three levels: the owner check as a plain function, the routes over
 * real HTTP on a server in this process, and the text webhook by calling answer_text_message
 * directly. In the fixture, lambdas stand in for the inbox, the store of bridge ids and the
 * replies to the owner. They read and fill its members, so a test steers answers through accept,
 * take_once_status and health, and looks for effects in handed, taken and told. serve() has to
 * come before a client is made, because the port is known only once the server has started.
 */
#include "kelvo/routes/webhook_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <httplib.h>

#include <optional>
#include <set>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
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
  // The lambdas look at the fixture's members on each request, so a test can change accept, health
  // or take_once_status after the server has started.
  void serve(const std::string& host = "127.0.0.1") {
    server.emplace(webhook_routes({
        .master_number = "+1 23",
        .gateway = gateway,
        .media_reader = reader,
        .hand_off =
            [this](service::InboxMessage message, std::function<void(Status)> stored) {
              // Recorded before accept is looked at, so handed also holds messages that were then
              // refused as busy. An empty handed therefore proves that a request never got as far
              // as the inbox.
              handed.emplace_back(message.sender, message.text);
              stored(accept ? Status() : Status::busy("full"));
            },
        .take_once =
            [this](const std::string& bridge_id) -> Result<bool> {
              // Returns before the insert, so an id whose storing failed is not marked as taken
              // and can be posted again.
              if (!take_once_status.ok()) return take_once_status;
              // True for an id seen for the first time, false for a repeat.
              return taken.insert(bridge_id).second;
            },
        .tell_owner = [this](const std::string& number, const std::string& reply) { told.emplace_back(number, reply); },
        .owner_name = [] { return std::string("Boss"); },
        .read_settings = [] { return core::config::Settings{}; },
        .temp_dir = temp.path(),
        .kelvo_home = "/home/owner/.kelvo",
        .runs_pending = [this] { return handed.size(); },
        .health = [this] { return health; },
    }));
    // Port 0 lets the system pick a free one, and no value from start() means success. A failed
    // ASSERT leaves only this function, not the test; port then stays 0 and the test's requests
    // fail.
    ASSERT_EQ(server->start(host, 0), std::nullopt);
    port = server->port();
  }

  core::http::HttpClient http;
  // Declared after http because it is built from it. The fixture only records what is handed off,
  // so no conversation runs and no model is asked.
  core::llm::LlmGateway gateway{http, {}, "m", "w", "http://127.0.0.1:9"};
  core::media::MediaReader reader{KELVO_MEDIA_READER};
  testing::TempDir temp;
  std::optional<core::http::Server> server;
  int port = 0;
  bool accept = true;
  std::vector<std::pair<std::string, std::string>> handed;
  health::HealthFigures health;
  // The bridge ids taken once, and what take_once answers instead when it fails.
  std::set<std::string> taken;
  // Starts as success; any other status is what the take_once lambda returns in place of a verdict
  // on the id.
  Status take_once_status;
  std::vector<std::pair<std::string, std::string>> told;  // number, reply
};

// A refusal by the inbox has to reach the bridge as a 503 and leave a warning in the log, not
// vanish behind a "received".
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
  // One byte over the limit. Sent as a string, it carries its length, so the server can refuse it
  // from the header; the second post below has no length to go by.
  const std::string huge(MAX_BODY_BYTES + 1, 'x');
  const auto with_length = client.Post("/whatsapp/incoming/text", huge, "application/json");
  ASSERT_TRUE(with_length);
  EXPECT_EQ(with_length->status, 413);
  size_t offered = 0;
  const auto chunked = client.Post(
      "/whatsapp/incoming/audio", {{"X-Sender", "123"}},
      [&](size_t, httplib::DataSink& sink) {
        // Sent in pieces of 1 MiB without a stated length, so the server has to count while it
        // reads.
        const std::string chunk(1 << 20, 'a');
        // Ends the upload once more than 2 MiB beyond the limit have been offered; without this, a
        // server that kept reading would keep the test running for ever.
        if (offered > MAX_BODY_BYTES + (2u << 20)) return false;  // the server stopped reading long before
        offered += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      },
      "audio/ogg");
  // The server may close the connection while the client is still writing, and then there is no
  // answer to look at. What must hold either way is that nothing was handed on.
  if (chunked) {
    EXPECT_EQ(chunked->status, 413);
  }
  EXPECT_TRUE(handed.empty());
}

TEST_F(RoutesTest, AnIpv4MappedPeerIsNotLoopback) {
  // A value from start() is an error, here taken to mean that IPv6 is not available. The trial
  // server is a temporary and is gone before serve() starts its own.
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
  // Leaves one entry in handed, which runs_pending reports as 1 below.
  ASSERT_TRUE(client.Post("/whatsapp/incoming/text", R"({"sender": "123", "message": "hi"})", "application/json"));
  const auto quiet = client.Get("/internal/status");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->status, 200);
  // The doubled braces are fmt's way to write single ones. The process id is the test's own, since
  // the server runs in this process; the health figures are still untouched, hence null and 0.
  EXPECT_EQ(quiet->body, fmt::format(R"({{"owner_digits":"123","pid":{},"kelvo_home":"/home/owner/.kelvo",)"
                                     R"("runs_pending":1,"last_message_at":null,"last_delivery_at":null,)"
                                     R"("failed_deliveries_24h":0,"undelivered_messages_24h":0,"missed_reminders_24h":0}})",
                                     ::getpid()));

  // 09:00:30.5 on 18 April 2026. The half second is there on purpose: the body has to say
  // 09:00:30, with the fraction dropped.
  const core::time::TimePoint arrived = core::time::TimePoint(date::sys_days(date::year{2026} / 4 / 18)) +
                                        std::chrono::hours(9) + std::chrono::microseconds(30'500'000);
  // The last three numbers are failed deliveries, undelivered messages and missed reminders. They
  // differ from one another so that a mix-up of two members would show.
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
  // The fraction does not survive the trip through text, so the expected times are cut to the
  // second as well; comparing with arrived itself would be off by half a second.
  const auto to_the_second = std::chrono::floor<std::chrono::seconds>(arrived);
  EXPECT_EQ(status->health, (health::HealthFigures{to_the_second, to_the_second + std::chrono::minutes(2), 3, 1, 2}));
  // Bodies that must not pass as a status: no JSON, JSON that is no object, digits given as a
  // number, a negative count, and the answer a refused caller gets.
  for (const char* other : {"", "[]", R"({"owner_digits": 123, "pid": 1, "kelvo_home": "/h", "runs_pending": 0})",
                            R"({"owner_digits": "1", "pid": 1, "kelvo_home": "/h", "runs_pending": -1})",
                            R"({"detail": "Forbidden"})"}) {
    EXPECT_FALSE(read_internal_status(other)) << other;
  }
  // An older service tells no figures, or a body holds them in another form: the rest still reads.
  const std::string bound = R"({"owner_digits": "1", "pid": 1, "kelvo_home": "/h", "runs_pending": 0)";
  // No figures, two of the five, a time that is no time, and a negative count. The figures are
  // dropped as a whole in each case, never kept in part, while runs_pending still reads.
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

// A picture or a document the bridge left out comes with an empty body and
// X-Left-Out: the owner is told why in a fixed reply in their name, once
// per X-Message-Id, the answer is "ignored", and nothing is read or run.
// The head's checks come first: a stranger and a post without X-Sender are
// told nothing.
TEST_F(RoutesTest, APictureOrDocumentLeftOutByTheBridgeIsToldToTheOwnerOncePerId) {
  serve();
  testing::LogCapture log;
  httplib::Client client("127.0.0.1", port);
  const char* const PICTURE = R"({"status":"ignored","reason":"Picture left out by the bridge"})";
  const char* const DOCUMENT = R"({"status":"ignored","reason":"Document left out by the bridge"})";
  const std::string ignored_type = R"({"status":"ignored","reason":"Unsupported document type"})";
  const std::string poster = "your picture \"the poster\"";
  const std::string scan = "your document \"scan.pdf\"";
  // The rows run in order against one server and share the ids already taken: the second P1 and
  // the second D1 are silent only because the row before recorded the id. The two rows without
  // X-Message-Id have nothing to be recognised by, so both are told.
  const struct {
    const char* name;
    const char* path;
    // X-Sender is added in the loop. X-Size is said in MiB, rounded up to a tenth: 13107201 bytes
    // are one more than 12.5 MiB and are given as 12.6. It is left out when it is no number, like
    // "7 MB", or not above the limit, like 5242880, which is exactly 5 MiB. X-Left-Out is read
    // without regard to case, and the caption is percent-decoded.
    httplib::Headers headers;
    const char* content_type;
    std::string answer;
    // For a document the type is judged before the size: a zip left out as too large is told which
    // types are read, since a smaller one would not help. A reason the service does not know, such
    // as "expired", gets the general reply that the bridge could not bring it.
    std::optional<std::string> reply;  // to 123, when one is sent
  } cases[] = {
      {"a picture over 5 MiB by its stated size", "/whatsapp/incoming/image",
       {{"X-Message-Id", "P1"}, {"X-Left-Out", "too-large"}, {"X-Size", "7549747"}, {"X-Caption", "the%20poster"}},
       "image/jpeg", PICTURE,
       "I cannot look at " + poster + ", Boss: it is too large (7.2 MiB); I take pictures up to 5 MiB."},
      {"the same picture posted again", "/whatsapp/incoming/image",
       {{"X-Message-Id", "P1"}, {"X-Left-Out", "too-large"}, {"X-Size", "7549747"}}, "image/jpeg", PICTURE, std::nullopt},
      {"a picture over 5 MiB by its bytes (no size known)", "/whatsapp/incoming/image",
       {{"X-Message-Id", "P2"}, {"X-Left-Out", "Too-Large"}}, "image/png", PICTURE,
       "I cannot look at your picture, Boss: it is too large; I take pictures up to 5 MiB."},
      {"a size that is no number, or within the bound, is not said", "/whatsapp/incoming/image",
       {{"X-Message-Id", "P3"}, {"X-Left-Out", "too-large"}, {"X-Size", "7 MB"}}, "image/png", PICTURE,
       "I cannot look at your picture, Boss: it is too large; I take pictures up to 5 MiB."},
      {"", "/whatsapp/incoming/image", {{"X-Message-Id", "P4"}, {"X-Left-Out", "too-large"}, {"X-Size", "5242880"}},
       "image/png", PICTURE, "I cannot look at your picture, Boss: it is too large; I take pictures up to 5 MiB."},
      {"a GIF", "/whatsapp/incoming/image", {{"X-Message-Id", "P5"}, {"X-Left-Out", "unsupported-type"}}, "image/gif",
       PICTURE, "I cannot look at your picture, Boss: it is a GIF; I take pictures in JPEG, PNG or WebP."},
      {"a type without a known name", "/whatsapp/incoming/image",
       {{"X-Message-Id", "P6"}, {"X-Left-Out", "unsupported-type"}}, "image/x-unheard-of", PICTURE,
       "I cannot look at your picture, Boss: I take pictures in JPEG, PNG or WebP."},
      {"a reason of a later make", "/whatsapp/incoming/image", {{"X-Message-Id", "P7"}, {"X-Left-Out", "expired"}},
       "image/jpeg", PICTURE, "I cannot look at your picture, Boss: the bridge could not bring it to me."},
      {"a PDF over 10 MiB", "/whatsapp/incoming/document",
       {{"X-Message-Id", "D1"}, {"X-Left-Out", "too-large"}, {"X-Size", "13107201"}, {"X-File-Name", "scan.pdf"}},
       "application/pdf", DOCUMENT, "I cannot read " + scan + ", Boss: it is too large (12.6 MiB); I read PDFs up to 10 MiB."},
      {"the same PDF posted again", "/whatsapp/incoming/document",
       {{"X-Message-Id", "D1"}, {"X-Left-Out", "too-large"}, {"X-File-Name", "scan.pdf"}}, "application/pdf", DOCUMENT,
       std::nullopt},
      {"a PDF over 10 MiB by its bytes", "/whatsapp/incoming/document",
       {{"X-Message-Id", "D2"}, {"X-Left-Out", "too-large"}}, "application/pdf", DOCUMENT,
       "I cannot read your document, Boss: it is too large; I read PDFs up to 10 MiB."},
      {"a large document of another type", "/whatsapp/incoming/document",
       {{"X-Message-Id", "D3"}, {"X-Left-Out", "too-large"}, {"X-File-Name", "photos.zip"}}, "application/zip", DOCUMENT,
       "I cannot read your document \"photos.zip\", Boss: I read PDFs, pictures, voice notes and text."},
      {"a document of a type left out", "/whatsapp/incoming/document",
       {{"X-Message-Id", "D4"}, {"X-Left-Out", "unsupported-type"}}, "application/zip", DOCUMENT,
       "I cannot read your document, Boss: I read PDFs, pictures, voice notes and text."},
      {"a document's reason of a later make", "/whatsapp/incoming/document",
       {{"X-Message-Id", "D5"}, {"X-Left-Out", "expired"}}, "application/pdf", DOCUMENT,
       "I cannot read your document, Boss: the bridge could not bring it to me."},
      {"without an id, each post is told", "/whatsapp/incoming/image", {{"X-Left-Out", "unsupported-type"}}, "image/gif",
       PICTURE, "I cannot look at your picture, Boss: it is a GIF; I take pictures in JPEG, PNG or WebP."},
      {"", "/whatsapp/incoming/image", {{"X-Left-Out", "unsupported-type"}}, "image/gif", PICTURE,
       "I cannot look at your picture, Boss: it is a GIF; I take pictures in JPEG, PNG or WebP."},
      {"a document without X-Left-Out is answered by its type, as before", "/whatsapp/incoming/document",
       {{"X-Message-Id", "D6"}, {"X-File-Name", "notes.docx"}}, "application/msword", ignored_type,
       "I cannot read your document \"notes.docx\", Boss: I read PDFs, pictures, voice notes and text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the replies are cleared, not the ids taken, so the comparison below sees this row's
    // reply alone.
    told.clear();
    httplib::Headers headers = c.headers;
    headers.emplace("X-Sender", "123");
    const auto answer = client.Post(c.path, headers, "", c.content_type);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.answer);
    if (c.reply) {
      EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"123", *c.reply}}));
    } else {
      // The message after << is evaluated only when the check fails, and then told has an entry,
      // so front() is never called on an empty list.
      EXPECT_TRUE(told.empty()) << "told once: " << told.front().second;
    }
  }
  // The first post of P1 and its repeat are logged in different words, so the log tells why the
  // second brought no reply.
  EXPECT_TRUE(log.contains(core::logging::Level::Info,
                           "The bridge left out the picture from 123 (too-large, 7549747 bytes, image/jpeg); the owner is told why"));
  EXPECT_TRUE(log.contains(core::logging::Level::Info,
                           "The bridge left out the picture from 123 (too-large, 7549747 bytes, image/jpeg); the owner was told "
                           "already"));

  // The last row above left a reply, which would spoil the check that these posts bring none.
  told.clear();
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
    std::string answer;
  } refused[] = {
      {"a stranger", {{"X-Sender", "999"}, {"X-Message-Id", "S1"}, {"X-Left-Out", "too-large"}}, 200,
       R"({"status":"unauthorized"})"},
      {"no X-Sender", {{"X-Message-Id", "S2"}, {"X-Left-Out", "too-large"}}, 200,
       R"({"status":"ignored","reason":"Missing X-Sender header"})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto answer = client.Post("/whatsapp/incoming/image", c.headers, "", "image/jpeg");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
  EXPECT_TRUE(told.empty());
  EXPECT_FALSE(taken.contains("S1")) << "a stranger's id is not recorded";

  // While the service stops, or when the id cannot be stored, the bridge keeps it and posts it again.
  const httplib::Headers again = {{"X-Sender", "123"}, {"X-Message-Id", "L1"}, {"X-Left-Out", "too-large"}};
  // Both failures answer 503, so the bridge tries again, but the body tells a service that is
  // stopping from one that cannot store the id.
  for (const auto& [status, http_status, body] :
       {std::tuple{Status::busy("stopping"), 503, std::string(R"({"status":"busy"})")},
        std::tuple{Status::io_error("disk full"), 503,
                   std::string(R"({"status":"error","message":"the message cannot be stored: disk full"})")}}) {
    take_once_status = status;
    const auto answer = client.Post("/whatsapp/incoming/image", again, "", "image/jpeg");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, http_status);
    EXPECT_EQ(answer->body, body);
  }
  EXPECT_TRUE(told.empty());
  take_once_status = Status();
  // The id L1 once more. It was not recorded while storing failed, so this post counts as the
  // first and brings the one reply.
  ASSERT_TRUE(client.Post("/whatsapp/incoming/image", again, "", "image/jpeg"));
  EXPECT_EQ(told.size(), 1u) << "told when it is posted again";
  EXPECT_TRUE(handed.empty()) << "nothing runs";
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
  // Calls the webhook without a server, so the context sets only what this path uses. The hand-off
  // reports success at once, which means the answer is there when answer_text_message returns.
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
  // Ten characters over the limit. They are plain ASCII, so code points and bytes agree and substr
  // gives the expected cut.
  const std::string long_quote(MAX_QUOTED_CODE_POINTS + 10, 'q');
  // A frame goes around the text only when the reply is not a command: "/s" with a quote stays
  // "/s", so that it is still recognised. The edited " /I " keeps its spaces and gets no
  // "(edited)" in front either.
  const struct {
    const char* name;
    Json body;
    std::string text;
    // For an edit, the id of the message it replaces and the new text without the "(edited)" mark;
    // the defaults let the other rows leave both out.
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
    // An absent edit is turned into no id here and into an empty text below, so one pair of checks
    // also covers the rows that must carry no edit.
    EXPECT_EQ(handed[0].edit ? std::optional(handed[0].edit->bridge_id) : std::nullopt, c.edited_id);
    EXPECT_EQ(handed[0].edit ? handed[0].edit->new_text : "", c.new_text);
  }
}

}  // namespace
}  // namespace kelvo::routes
