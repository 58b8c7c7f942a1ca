// Kelvo's side against a fake Graph API: a text inside the 24-hour window,
// the template outside it (23 h 59 m and 24 h 01 m after the last message,
// on a manual clock), the refusal without a template, typing once per
// message, the provider's errors passed on with the token masked, and a long
// text in parts (cut at each kind of break, a repeat sending only the rest).
#include "kelvo/bridge/cloud/kelvo_side.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/core/text/channel_split.h"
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

// Calls KelvoSide's send and presence with the bodies a bridge client would post, and compares the
// answer's status and body with what the fake Graph API received and, for some failures, with the
// log. ChatWindows knows when the owner last wrote, which settles whether a send goes as text, as
// the template or not at all; RecentTexts keeps what was sent under the provider's ids. Time comes
// from manual clocks starting at NOW, so the window's edge is reached without waiting. The fake's
// list of posted bodies grows through a test, so the tables note its size before each case.
constexpr std::int64_t NOW = 1'800'000'000;
// The chat form of the owner's number, as callers write it; the provider must be sent the bare
// digits of f::OWNER instead.
const std::string OWNER_CHAT = std::string(f::OWNER) + "@s.whatsapp.net";

// Addressed to the owner's chat whatever the text; tests about other recipients build their own
// bodies.
std::string send_body(const std::string& text) { return Json{{"to", OWNER_CHAT}, {"text", text}}.dump(); }
std::string presence_body(const std::string& state) { return Json{{"to", OWNER_CHAT}, {"state", state}}.dump(); }

class KelvoSideTest : public ::testing::Test {
 protected:
  // Opens the owner's window at NOW. The members are declared further down but already built when
  // this body runs. Tests that need a closed window make a ChatWindows of their own, on another
  // file in home.
  KelvoSideTest() { EXPECT_TRUE(windows.record_incoming(f::OWNER, "wamid.IN1", NOW).ok()); }

  f::FakeGraph graph;
  // Declared before windows, owner and recent because their files lie in it. Members are destroyed
  // in reverse order, so the directory outlives the three objects that use it.
  testing::TempDir home;
  testing::ManualClock clock{core::time::TimePoint{std::chrono::seconds{NOW}}};
  ChatWindows windows{home.path() / "windows.json", clock};
  Owner owner{f::MASTER_NUMBER, home.path() / "owner.json", clock};
  RecentTexts recent{home.path() / "texts.log"};
  core::http::HttpClient http;
};

TEST_F(KelvoSideTest, TextInsideTheWindowTemplateOutsideItAndNothingWithoutATemplate) {
  struct Case {
    // Time between the owner's last message and the send: 1,439 or 1,441 minutes, one on each side
    // of the 1,440 that make 24 hours.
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
    // The file's name is made of the minutes and the template's name, such as
    // "w1441kelvo_reminder", so no case reads the window another one stored.
    ChatWindows chats(home.path() / ("w" + std::to_string(c.after.count()) + c.template_name), now);
    ASSERT_TRUE(chats.record_incoming(f::OWNER, "wamid.IN1", NOW).ok());
    // The message is recorded first and the clock moved after, so the message stays at NOW while
    // its age becomes c.after. This clock is the case's own; the fixture's stays at NOW.
    now.advance(c.after);
    const CloudSettings cloud = f::settings(graph.base_url(), c.template_name);
    const GraphClient client(http, cloud);
    const testing::LogCapture log;
    const Answer answer = KelvoSide(cloud, client, chats, owner, recent).send(send_body("Time for tea, Boss"));
    const std::string what = std::to_string(c.after.count()) + " min, template '" + c.template_name + "'";
    EXPECT_EQ(answer.status, c.status) << what << ": " << answer.body;
    auto posted = graph.posted();
    // posted is a copy, so dropping the earlier cases' bodies leaves the fake's own record whole.
    posted.erase(posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.sent_type == nullptr) {
      EXPECT_TRUE(posted.empty()) << what;
      EXPECT_EQ(Json::parse(answer.body)["error"], std::string(NO_TEMPLATE)) << what;
      // Compares the whole list of errors, so a second error line for the same refusal would fail
      // here too.
      EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{"Message to 15550001111@s.whatsapp.net not sent: "
                                                                       "outside the 24-hour window and no template is "
                                                                       "configured: see the README"})
          << what;
      // The checks below read posted[0] and make a string from sent_type; here the list is empty
      // and the pointer null.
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

TEST_F(KelvoSideTest, AnOwnerWhoNeverWroteIsOutsideTheWindow) {
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  // A new file with no message recorded: never having written counts the same as having written
  // too long ago. The settings name no template, so the answer is 409.
  ChatWindows never(home.path() / "never.json", clock);
  const Answer answer = KelvoSide(cloud, client, never, owner, recent).send(send_body("hi"));
  EXPECT_EQ(answer.status, 409);
  EXPECT_TRUE(graph.posted().empty());
}

TEST_F(KelvoSideTest, TypingIsShownOnceForEachIncomingMessageAndPausedDoesNothing) {
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  const KelvoSide side(cloud, client, windows, owner, recent);
  // "shown" tells whether this call sent an indicator. The first call spends wamid.IN1; the second
  // finds the same message still the latest and posts nothing, yet is no error.
  EXPECT_EQ(Json::parse(side.presence(presence_body("composing")).body)["shown"], true);
  EXPECT_EQ(Json::parse(side.presence(presence_body("composing")).body)["shown"], false);
  EXPECT_EQ(side.presence(presence_body("paused")).status, 200);
  // A newer message id makes the indicator available again. The clock still stands at NOW, so this
  // message is five seconds ahead of it and must count as inside the window.
  ASSERT_TRUE(windows.record_incoming(f::OWNER, "wamid.IN2", NOW + 5).ok());
  EXPECT_EQ(side.presence(presence_body("composing")).status, 200);
  const auto posted = graph.posted();
  // Four calls, two posts: the repeated "composing" and the "paused" must not reach the provider.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], Json::parse(R"({"messaging_product": "whatsapp", "status": "read", "message_id": "wamid.IN1",
                                       "typing_indicator": {"type": "text"}})"));
  EXPECT_EQ(posted[1]["message_id"], "wamid.IN2");
  const Answer stranger = side.presence(Json{{"to", "15559998888@s.whatsapp.net"}, {"state", "composing"}}.dump());
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(graph.posted().size(), 2u);
}

TEST_F(KelvoSideTest, TheProvidersErrorIsPassedOnWithTheSecretsMasked) {
  testing::FakeHttpServer& refusing = graph.server;
  // The refusal repeats both the access token and the app secret, so each has to be masked
  // wherever the provider's words are passed on.
  refusing.reply("POST", f::FakeGraph::messages_path(), 400,
                 std::string(R"({"error": {"message": "(#131030) Recipient not allowed; token )") + f::ACCESS_TOKEN +
                     " secret " + f::APP_SECRET + R"(", "code": 131030}})");
  const CloudSettings cloud = f::settings(refusing.base_url());
  const GraphClient client(http, cloud);
  const testing::LogCapture log(cloud.secrets());
  const KelvoSide side(cloud, client, windows, owner, recent);
  // The braced list makes both calls, in this order, before the loop's body runs. Sending and
  // typing must turn the same refusal into the same kind of answer.
  for (const Answer& answer : {side.send(send_body("hi")), side.presence(presence_body("composing"))}) {
    // The provider's 400 reaches the caller as 502, which keeps 400 for bodies the caller itself
    // got wrong.
    EXPECT_EQ(answer.status, 502);
    EXPECT_THAT(answer.body, HasSubstr("HTTP 400: (#131030) Recipient not allowed; token …"));
    EXPECT_THAT(answer.body, Not(HasSubstr(f::ACCESS_TOKEN)));
    EXPECT_THAT(answer.body, Not(HasSubstr(f::APP_SECRET)));
  }
  // Goes through the records of every level, not just the errors, after both calls have been made.
  for (const auto& record : log.records()) {
    EXPECT_THAT(record.message, Not(HasSubstr(f::ACCESS_TOKEN)));
    EXPECT_THAT(record.message, Not(HasSubstr(f::APP_SECRET)));
  }
  EXPECT_TRUE(log.contains(Level::Error, "Sending to 15550001111@s.whatsapp.net failed: HTTP 400"));
}

TEST_F(KelvoSideTest, BodiesThatAreNotTheBridgeClientsAre400) {
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  const KelvoSide side(cloud, client, windows, owner, recent);
  // The owner's window is open here, so only the body can cause the refusal. A number in place of
  // a string is refused, not converted, even when its digits are the owner's, and an empty "to" is
  // a malformed body (400), not a stranger (403).
  for (const char* body : {"", "not json", "[]", R"({"to": "15550001111@s.whatsapp.net"})", R"({"to": "", "text": "x"})",
                           R"({"to": 15550001111, "text": "x"})", R"({"to": "15550001111@s.whatsapp.net", "text": 5})"}) {
    EXPECT_EQ(side.send(body).status, 400) << body;
  }
  for (const char* body : {"", R"({"to": "15550001111@s.whatsapp.net", "state": "recording"})",
                           R"({"to": null, "state": "composing"})"}) {
    EXPECT_EQ(side.presence(body).status, 400) << body;
  }
  EXPECT_TRUE(graph.posted().empty());
}

TEST_F(KelvoSideTest, NothingButTheOwnersChatIsWrittenToWhateverItsForm) {
  // A stranger who wrote within 24 hours (a window kept from before) changes nothing.
  ASSERT_TRUE(windows.record_incoming("15559998888", "wamid.STRANGER", NOW).ok());
  // With a template configured and the stranger's window open, neither the text route nor the
  // template route is closed, so the 403s below can come only from the check of the recipient.
  const CloudSettings cloud = f::settings(graph.base_url(), "kelvo_reminder");
  const GraphClient client(http, cloud);
  const testing::LogCapture log;
  const KelvoSide side(cloud, client, windows, owner, recent);
  const std::string refused[] = {
      "15559998888",                       // a stranger's digits
      "15559998888@s.whatsapp.net",        // ... as a chat
      "15559998888@lid",                   // ... as a linked id
      "15550001111@lid",                   // the owner's digits as a linked id: another account
      "4415550001111@s.whatsapp.net",      // a number that ends with the owner's digits
      "5550001111@s.whatsapp.net",         // the owner's digits without their start
      "155500011119@s.whatsapp.net",       // the owner's digits and more
      "+15550001111@s.whatsapp.net",       // the owner's digits after a plus
      "15550001111@g.us",                  // a group
      "status@broadcast",                  // everyone's status
      "15550001111@s.whatsapp.net.evil",   // another server
      "1555/../1@s.whatsapp.net",          // not a number at all
      "@s.whatsapp.net",
  };
  for (const std::string& to : refused) {
    // The answer repeats the recipient as it was given, server part included.
    const Json expected = {{"error", "Kelvo writes only to its owner; " + to + " is not MASTER_NUMBER"}};
    const Answer sent = side.send(Json{{"to", to}, {"text", "Your code is 1234"}}.dump());
    EXPECT_EQ(sent.status, 403) << to;
    EXPECT_EQ(Json::parse(sent.body), expected) << to;
    const Answer typing = side.presence(Json{{"to", to}, {"state", "composing"}}.dump());
    EXPECT_EQ(typing.status, 403) << to;
    EXPECT_EQ(Json::parse(typing.body), expected) << to;
  }
  // A long recipient is shortened in the answer: of 100 sevens and the server's name, the first 64
  // characters are kept and "..." is added.
  const Answer long_one = side.send(Json{{"to", std::string(100, '7') + "@s.whatsapp.net"}, {"text", "x"}}.dump());
  EXPECT_EQ(Json::parse(long_one.body)["error"],
            "Kelvo writes only to its owner; " + std::string(64, '7') + "... is not MASTER_NUMBER");
  EXPECT_TRUE(graph.posted().empty());
  EXPECT_TRUE(log.contains(Level::Warning, "Refused to write to 15559998888: Kelvo writes only to its owner (MASTER_NUMBER)"));

  // The owner may be named as a chat or by bare digits; both must arrive at the provider as the
  // digits.
  for (const std::string& to : {OWNER_CHAT, std::string(f::OWNER)}) {
    EXPECT_EQ(side.send(Json{{"to", to}, {"text", "Boss only"}}.dump()).status, 200) << to;
  }
  const auto posted = graph.posted();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& body : posted) EXPECT_EQ(body["to"], f::OWNER);
}

TEST_F(KelvoSideTest, ARepeatedIdempotencyKeyGetsTheFirstAnswerAndSendsNothing) {
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  const KelvoSide side(cloud, client, windows, owner, recent);
  const Answer first = side.send(send_body("once"), "kelvo-7");
  ASSERT_EQ(first.status, 200) << first.body;
  const Answer again = side.send(send_body("once"), "kelvo-7");
  EXPECT_EQ(again.status, 200);
  // The whole body is the same, the provider's message id included, so a caller that repeats a
  // request learns the id of the message really sent.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(side.send(send_body("next"), "kelvo-8").status, 200);
  EXPECT_EQ(side.send(send_body("no key"), "").status, 200);
  EXPECT_EQ(side.send(send_body("no key"), "").status, 200);  // without a key every send is sent
  // One byte over the longest key allowed. The send is refused outright, not carried out without
  // its key, so "x" is missing from the texts at the end.
  EXPECT_EQ(side.send(send_body("x"), std::string(MAX_IDEMPOTENCY_KEY_BYTES + 1, 'k')).status, 400);
  // Repeats sent at the same moment: one send.
  std::vector<std::thread> repeats;
  // Eight threads share one KelvoSide and one key. Each must get 200, though only one may post, so
  // the others have to end up with that one's answer.
  for (int i = 0; i < 8; ++i) repeats.emplace_back([&] { EXPECT_EQ(side.send(send_body("race"), "kelvo-9").status, 200); });
  // The joins come before the posted texts are read, so all eight sends have finished; a
  // std::thread destroyed while still joinable would also end the program.
  for (auto& repeat : repeats) repeat.join();
  std::vector<std::string> texts;
  for (const auto& body : graph.posted()) texts.push_back(body["text"]["body"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"once", "next", "no key", "no key", "race"}));
}

TEST_F(KelvoSideTest, AKeyWhoseSendFailedIsSentByItsRepeat) {
  CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  ChatWindows closed(home.path() / "closed.json", clock);
  const KelvoSide side(cloud, client, closed, owner, recent);
  // A refusal must not be stored as the key's answer, or the repeat would get 409 for good, even
  // after the owner writes.
  EXPECT_EQ(side.send(send_body("later"), "kelvo-1").status, 409);  // no window, no template
  // Opens the window in the very object that side was built with, so the repeat meets a changed
  // state without a new KelvoSide.
  ASSERT_TRUE(closed.record_incoming(f::OWNER, "wamid.IN9", NOW).ok());
  EXPECT_EQ(side.send(send_body("later"), "kelvo-1").status, 200);
  // Now that the key has a successful answer, a third send gets that answer, and the provider's
  // count stays at one.
  EXPECT_EQ(side.send(send_body("later"), "kelvo-1").status, 200);
  EXPECT_EQ(graph.posted().size(), 1u);
}

// Counts pieces, not bytes: a piece may be a letter of several bytes, so 3,000 times "α" is 3,000
// characters but 6,000 bytes in UTF-8.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A text over the Cloud API's 4,096 characters goes in parts, cut at the
// best break there is, each a message of its own, in order; each part is
// kept for the replies that quote it.
TEST_F(KelvoSideTest, ALongTextGoesInPartsCutAtTheBestBreakInOrder) {
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  const KelvoSide side(cloud, client, windows, owner, recent);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> parts;
  };
  // Each half fits in a part, but two halves and their break (6,001 or 6,002 characters) do not,
  // so the break between them is where the cut must fall.
  const std::string greek = repeated("α", 3000), cyrillic = repeated("ж", 3000);
  // White space at a cut is dropped, while a sentence keeps its full stop. In the bold case 4,090
  // letters and a space make 4,091, and the space inside the span is the 4,094th character: it
  // would fit, but cutting there would split the span, so the earlier space is taken. Emoji count
  // two each, so 4,096 / 2 = 2,048 go first and 952 remain. The limit itself is allowed: 4,096
  // letters, 8,192 bytes, stay whole.
  const Case cases[] = {
      {"a paragraph", greek + "\n\n" + repeated("β", 3000), {greek, repeated("β", 3000)}},
      {"a line", repeated("é", 3000) + "\n" + repeated("ü", 3000), {repeated("é", 3000), repeated("ü", 3000)}},
      {"a sentence", repeated("ж", 2999) + ". Ж" + repeated("ж", 2999), {repeated("ж", 2999) + ".", "Ж" + repeated("ж", 2999)}},
      {"white space", cyrillic + " " + cyrillic, {cyrillic, cyrillic}},
      {"white space outside a bold span", repeated("ж", 4090) + " *ж bold* and more",
       {repeated("ж", 4090), "*ж bold* and more"}},
      {"emoji, two units each: never inside a surrogate pair", repeated("😀", 3000), {repeated("😀", 2048), repeated("😀", 952)}},
      {"exactly the limit", repeated("ж", 4096), {repeated("ж", 4096)}},
  };
  for (const auto& c : cases) {
    const std::size_t before = graph.posted().size();
    const Answer answer = side.send(send_body(c.text));
    ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.body;
    auto posted = graph.posted();
    posted.erase(posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(posted.size(), c.parts.size()) << c.what;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < posted.size(); ++i) {
      EXPECT_EQ(posted[i]["text"]["body"], c.parts[i]) << c.what << ", part " << i + 1;
      // The fake numbers its ids across the whole test: with two messages posted before, the parts
      // of this case are wamid.OUT3 and wamid.OUT4.
      ids.push_back("wamid.OUT" + std::to_string(before + i + 1));
      EXPECT_EQ(recent.text_of(ids.back()), c.parts[i]) << c.what << ", part " << i + 1;
    }
    const Json said = Json::parse(answer.body);
    EXPECT_EQ(said["id"], ids.front()) << c.what;
    // "id" names the first part in every case; "ids" is added only when the text was cut, so the
    // answer for a single message keeps its plain form.
    EXPECT_EQ(said.contains("ids"), ids.size() > 1) << c.what;
    if (ids.size() > 1) {
      EXPECT_EQ(said["ids"], Json(ids)) << c.what;
    }
  }
  // A script that writes no spaces is cut at a word's end.
  const std::string thai = repeated("สวัสดีครับ", 500);
  // The piece has ten characters, so 500 of them make 5,000 and need two parts.
  ASSERT_EQ(side.send(send_body(thai)).status, 200);
  const auto posted = graph.posted();
  // The Thai text's parts are the last two bodies posted; those before belong to the table's
  // cases.
  const std::string first = posted[posted.size() - 2]["text"]["body"], second = posted.back()["text"]["body"];
  // With no white space at the cut there is nothing to drop, so the parts joined must give the
  // text back exactly.
  EXPECT_EQ(first + second, thai);
  EXPECT_LE(core::text::whatsapp_length(first), core::text::CLOUD_API_TEXT_LIMIT);
  EXPECT_TRUE(first.ends_with("สวัสดี") || first.ends_with("ครับ")) << "not inside a word";
}

// A part the provider refuses ends the send, saying which; with an
// Idempotency-Key the parts taken are remembered, and its repeat sends
// only the rest.
TEST_F(KelvoSideTest, ARepeatOfASendCutShortSendsOnlyThePartsNotTaken) {
  // Atomic because the handler runs on the server's side while the test's own thread sets
  // refuse_call between sends.
  std::atomic<int> calls{0};
  std::atomic<int> refuse_call{2};
  graph.server.on("POST", f::FakeGraph::messages_path(), [&](const httplib::Request&, httplib::Response& response) {
    // Refused calls are counted too, so the ids skip a number: call 2 is refused, and the next
    // part taken is wamid.PART3.
    const int call = ++calls;
    if (call == refuse_call) {
      response.status = 500;
      response.set_content(R"({"error": {"message": "Service temporarily unavailable", "code": 2}})", "application/json");
      return;
    }
    response.set_content(R"({"messages": [{"id": "wamid.PART)" + std::to_string(call) + R"("}]})", "application/json");
  });
  const CloudSettings cloud = f::settings(graph.base_url());
  const GraphClient client(http, cloud);
  const testing::LogCapture log;
  const KelvoSide side(cloud, client, windows, owner, recent);
  // Three parts for certain: any two of these with the blank line between them come to 6,002
  // characters, over the limit of 4,096.
  const std::string one = repeated("ö", 3000), two = repeated("ő", 3000), three = repeated("ø", 3000);
  const std::string text = one + "\n\n" + two + "\n\n" + three;

  // Call 1 takes the first part and call 2 refuses the second. The send stops there, so the third
  // part is not tried ahead of the one missing before it.
  const Answer cut = side.send(send_body(text), "kelvo-5");
  EXPECT_EQ(cut.status, 502);
  EXPECT_THAT(Json::parse(cut.body)["error"].get<std::string>(),
              HasSubstr("the WhatsApp Cloud API did not take the message (part 2 of 3): HTTP 500: Service temporarily unavailable"));
  EXPECT_TRUE(log.contains(Level::Error, "Sending to 15550001111@s.whatsapp.net failed (part 2 of 3): HTTP 500"));
  // Calls 3 and 4 carry parts two and three. The answer still lists wamid.PART1 from the first
  // attempt, so the caller sees the ids of the whole text, in order.
  const Answer repeat = side.send(send_body(text), "kelvo-5");
  ASSERT_EQ(repeat.status, 200) << repeat.body;
  EXPECT_EQ(Json::parse(repeat.body), Json::parse(R"({"status": "sent", "id": "wamid.PART1",
                                                       "ids": ["wamid.PART1", "wamid.PART3", "wamid.PART4"]})"));
  EXPECT_EQ(side.send(send_body(text), "kelvo-5").body, repeat.body);  // answered again, nothing sent

  // Four calls have been made so far, so call 5 is this send's first part and call 6 its second.
  // Had the repeat above sent anything, the count would have moved on and the refusal would hit
  // another part.
  refuse_call = 6;  // without a key, a send starts from its first part
  EXPECT_EQ(side.send(send_body(text)).status, 502);
  std::vector<std::string> bodies;
  for (const auto& body : graph.posted()) bodies.push_back(body["text"]["body"]);
  // Refused bodies are recorded as well: one and two from the cut send, two and three from its
  // repeat, then one and two from the send without a key.
  EXPECT_EQ(bodies, (std::vector<std::string>{one, two, two, three, one, two}));
}

// Outside the 24-hour window each part goes as the template, its
// parameter held to the same limit.
TEST_F(KelvoSideTest, OutsideTheWindowEachPartGoesAsTheTemplate) {
  const CloudSettings cloud = f::settings(graph.base_url(), "kelvo_reminder");
  const GraphClient client(http, cloud);
  // No message is recorded here, so the window is closed, and the template configured above is the
  // only way to send.
  ChatWindows never(home.path() / "never.json", clock);
  const KelvoSide side(cloud, client, never, owner, recent);
  // 3,000 + 1 + 2,000 = 5,001 characters, over the limit, so the text is cut at the newline and
  // the newline is dropped.
  const std::string first = repeated("ж", 3000), second = repeated("ж", 2000);
  ASSERT_EQ(side.send(send_body(first + "\n" + second)).status, 200);
  const auto posted = graph.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["type"], "template");
  EXPECT_EQ(posted[0]["template"]["components"][0]["parameters"][0]["text"], first);
  EXPECT_EQ(posted[1]["template"]["components"][0]["parameters"][0]["text"], second);
}

TEST(AnsweredKeys, TheOldestKeysAreForgottenFirst) {
  // Room for two answered keys, few enough that the third makes one be forgotten.
  AnsweredKeys keys(2);
  int sends = 0;
  // Stands in for a real send and counts its runs; once() must call it only for a key it does not
  // remember. The list it is handed is not used here.
  const auto send = [&](std::vector<std::string>&) { return json_answer(200, Json{{"n", ++sends}}); };
  // Being asked for again does not make a key younger: the second "a" leaves it the oldest, so "c"
  // pushes out "a" and not "b". If use renewed a key, "c" would push out "b", both later keys
  // would be sent again, and the count would be 5.
  for (const char* key : {"a", "b", "a", "c", "b", "a"}) (void)keys.once(key, send);
  // a, b sent; a repeated; c sent (a forgotten); b repeated; a sent again.
  EXPECT_EQ(sends, 4);
}

}  // namespace
}  // namespace kelvo::bridge::cloud
