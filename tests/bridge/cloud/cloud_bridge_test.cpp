// The assembled bridge in this process, both sides on free ports, against a
// fake Kelvo (on a socket, where the bridge posts) and a fake Graph API: a
// signed text, voice note and picture reach Kelvo, replies carry the texts
// they quote, a reply goes out, each side keeps
// its paths and bounds, Kelvo's side keeps local callers apart, a restart
// forgets nothing, strangers reach nothing and nothing reaches them.
#include "kelvo/bridge/cloud/cloud_bridge.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/bridge/cloud/side_routes.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/local/local_token.h"
#include "kelvo/core/text/hex.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvo::bridge::cloud {
namespace {

namespace f = fixtures;
namespace fs = std::filesystem;
namespace http = core::http;
using ::testing::HasSubstr;
using ::testing::Not;

// The bridge under test sits between two fakes. signed_post plays Meta and to_kelvo_side plays
// Kelvo; what the bridge delivers is recorded by kelvo, and what it sends out by graph. The home
// outlives the bridges a test builds, so ending one and calling start again is a restart that
// finds the same files.
class CloudBridgeTest : public ::testing::Test {
 protected:
  CloudBridgeTest() {
    kelvo.reply("POST", "/whatsapp/incoming/text", 200, R"({"status": "received"})");
    kelvo.reply("POST", "/whatsapp/incoming/audio", 200, R"({"status": "received"})");
    kelvo.reply("POST", "/whatsapp/incoming/image", 200, R"({"status": "received"})");
    kelvo.serve_on_socket(home.path() / "kelvo.sock");
    settings.KELVO_HOME = home.path();
    settings.MASTER_NUMBER = f::MASTER_NUMBER;
  }

  // Starts a new bridge on the current settings, so a test changes settings before calling it.
  // Port 0 lets the system pick a free port, and the real ones are then read from ports(). The
  // check is an EXPECT because an ASSERT cannot return from a function that yields a value. The
  // caller owns the bridge, and the end of its scope ends the bridge.
  std::unique_ptr<CloudBridge> start(const std::string& template_name = "") {
    auto bridge = std::make_unique<CloudBridge>(settings, f::settings(graph.base_url(), template_name),
                                                home.path() / "kelvo.sock", core::time::system_clock());
    const Status started = bridge->start({0, 0});
    EXPECT_TRUE(started.ok()) << started.message();
    return bridge;
  }
  // Kelvo's side as the service calls it.
  Result<http::Response> to_kelvo_side(const std::string& path, const std::string& body,
                                       std::vector<std::string> headers = {}) const {
    return f::post_on_socket(client, core::local::bridge_socket(home.path()), path, body, std::move(headers));
  }
  // Reads the home's token file anew at every call, and value() needs that file to be there. The
  // tests call it once a bridge has been started.
  std::string token_field() const {
    return "Authorization: Bearer " + core::local::read_local_token(home.path()).value();
  }
  Result<http::Response> signed_post(int port, const Json& payload) const {
    // Serialised once, since the signature covers the exact bytes: signing one dump and sending
    // another text of the same JSON would not match.
    const std::string body = payload.dump();
    return f::post(client, port, "/webhook", body,
                   {std::string("X-Hub-Signature-256: ") + signature_for(f::APP_SECRET, body)});
  }

  // Declared first and so destroyed last: the sockets of both sides lie in this folder.
  testing::TempDir home;
  testing::FakeHttpServer kelvo;
  // These bytes are what the fake serves for the voice note, and the first test finds them
  // unchanged in Kelvo's request.
  f::FakeGraph graph{"OggS-the-voice-note"};
  core::config::Settings settings;
  testing::LogCapture log{f::settings("").secrets()};
  http::HttpClient client;
};

TEST_F(CloudBridgeTest, ASignedTextAndAVoiceNoteReachKelvoAndTheReplyGoesOut) {
  auto bridge = start();
  const Ports ports = bridge->ports();
  // Two messages in one webhook call: one request to the bridge has to become two requests to
  // Kelvo, in the same order.
  const auto answered = signed_post(ports.meta_side, f::messages_event(Json::array(
      {f::text_message("wamid.T1", "hello"), f::audio_message("wamid.A1", "media-1")})));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->status, 200);
  // The webhook's answer does not wait for Kelvo. Waiting for the audio, the second of the two,
  // means that the text has arrived as well.
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/audio", 1));
  const auto requests = kelvo.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compared as parsed JSON, so the order of the keys and the spacing do not matter.
  EXPECT_EQ(Json::parse(requests[0].body), Json::parse(R"({"sender": "15550001111", "message": "hello", "id": "wamid.T1"})"));
  EXPECT_EQ(requests[1].body, "OggS-the-voice-note");
  EXPECT_EQ(requests[1].header("X-Message-Id"), "wamid.A1");

  const auto typing = to_kelvo_side("/presence", R"({"to": "15550001111@s.whatsapp.net", "state": "composing"})");
  const auto sent = to_kelvo_side("/send", R"({"to": "15550001111@s.whatsapp.net", "text": "Echo: hello"})");
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->status, 200) << sent->body;
  EXPECT_EQ(typing->status, 200);
  const auto posted = graph.posted();
  // Typing first, reply second, in the order of the two calls above. Checked with ASSERT because
  // the lines below index into the list.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["message_id"], "wamid.A1");  // the chat's last incoming message
  EXPECT_EQ(posted[1]["text"]["body"], "Echo: hello");
}

// A picture is fetched with the digest the webhook gave; a reply quoting a
// message Kelvo sent, or one the owner sent, reaches Kelvo with its text,
// after a restart of the bridge too.
TEST_F(CloudBridgeTest, APictureReachesKelvoAndRepliesCarryTheTextsTheyQuote) {
  // The first three bytes are those a JPEG begins with. The space ends the last hex escape;
  // without it the letter a would be read as another hex digit.
  const std::string photo = "\xFF\xD8\xFF a receipt";
  const auto digest = sha256(photo);
  graph.serve_medium("4711", photo, "image/jpeg", photo.size());
  {
    // This bridge ends with the block, so the quotes below have to be answered from what it left
    // on disk.
    auto bridge = start();
    const int meta = bridge->ports().meta_side;
    ASSERT_EQ(signed_post(meta, f::messages_event(Json::array({f::image_message(
                                    "wamid.P1", "4711", "image/jpeg", core::text::to_hex(digest->data(), digest->size()), "Lunch, 12 €")})))
                  ->status,
              200);
    ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/image", 1));
    const auto picture = kelvo.requests().back();
    EXPECT_EQ(picture.body, photo);
    EXPECT_EQ(picture.header("X-Message-Id"), "wamid.P1");
    EXPECT_EQ(picture.header("X-Caption"), "Lunch, 12 €");  // as decoded by the fake
    EXPECT_EQ(picture.header("Content-Type"), "image/jpeg");
    const auto sent = to_kelvo_side("/send", R"({"to": "15550001111@s.whatsapp.net", "text": "Dentist: Tuesday 9:30"})");
    ASSERT_EQ(sent->status, 200) << sent->body;
    // The id the fake gave the reply. The owner's first quote below refers to it, so a different
    // id would make that quote point at nothing.
    ASSERT_EQ(Json::parse(sent->body)["id"], "wamid.OUT1");
  }
  // A new bridge on the same home, which has itself neither sent the reply nor fetched the
  // picture.
  auto bridge = start();
  ASSERT_EQ(signed_post(bridge->ports().meta_side,
                        f::messages_event(Json::array({f::reply_message("wamid.R1", "remind me about this", "wamid.OUT1"),
                                                       f::reply_message("wamid.R2", "how much was it?", "wamid.P1")})))
                ->status,
            200);
  // Both messages go to the text path, so two requests there mean that both replies have arrived.
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 2));
  // The fake has kept the picture's request from before the restart, so the two replies are
  // counted from the end of the list.
  const auto requests = kelvo.requests();
  EXPECT_EQ(Json::parse(requests[requests.size() - 2].body),
            Json::parse(R"({"sender": "15550001111", "message": "remind me about this", "id": "wamid.R1",
                            "quoted": "Dentist: Tuesday 9:30"})"));
  // A picture has no text of its own, so its caption is what the reply quotes.
  EXPECT_EQ(Json::parse(requests.back().body)["quoted"], "Lunch, 12 €");
  // The file holds the texts of messages, so no other user of the machine may read it.
  EXPECT_EQ(testing::mode_of(home.path() / "bridge" / "cloud" / "texts.log"), 0600u);
}

TEST_F(CloudBridgeTest, EachSideKeepsItsPathsAndBounds) {
  auto bridge = start();
  const Ports ports = bridge->ports();
  // Well formed, with the 64 hex digits of a SHA-256, so that the case gets past the check for a
  // missing signature and fails on its value or on the body's size.
  const std::string some_signature = "X-Hub-Signature-256: sha256=" + std::string(64, '0');
  struct Case {
    const char* what;
    int port;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
  };
  // The large bodies are one byte over the bound: 1,048,577 bytes on Kelvo's side and 4,194,305 on
  // Meta's. The same large body gets 413 with a signature header and 401 without one, so the
  // header is asked for before the size is judged, and an unsigned caller learns nothing of the
  // bound.
  const Case cases[] = {
      {"an unknown path on Kelvo's side", ports.kelvo_side, "/webhook", "{}", {}, 404},
      {"a body over 1 MiB on Kelvo's side", ports.kelvo_side, "/send", std::string((1u << 20) + 1, ' '), {token_field()},
       413},
      {"an unknown path on Meta's side", ports.meta_side, "/send", "{}", {}, 404},
      {"a signed body over 4 MiB on Meta's side", ports.meta_side, "/webhook", std::string((4u << 20) + 1, ' '),
       {some_signature}, 413},
      {"no signature on Meta's side, however large", ports.meta_side, "/webhook", std::string((4u << 20) + 1, ' '), {}, 401},
      {"a wrong signature on Meta's side", ports.meta_side, "/webhook", "{}", {some_signature}, 401},
  };
  for (const auto& c : cases) {
    const auto answer = f::post(client, c.port, c.path, c.body, c.headers);
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.status().message();
    EXPECT_EQ(answer->status, c.status) << c.what;
  }
  // Meta's check of a new webhook address is a GET without a signature: the verify token stands in
  // for it, and the answer must be the bare challenge.
  http::Request handshake;
  handshake.url = "http://127.0.0.1:" + std::to_string(ports.meta_side) +
                  "/webhook?hub.mode=subscribe&hub.verify_token=" + f::VERIFY_TOKEN + "&hub.challenge=8817";
  handshake.headers = {"Connection: close"};
  const auto verified = client.get(handshake);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->status, 200);
  EXPECT_EQ(verified->body, "8817");
  // Neither the refused requests nor the handshake led to anything being posted to Kelvo.
  EXPECT_TRUE(kelvo.requests().empty());
}

TEST_F(CloudBridgeTest, AStopLeavesWhatKelvoHasNotTakenAndARestartDeliversItOnce) {
  // With 503 Kelvo has not taken the message, so the bridge must keep it, although Meta has been
  // told 200 and need not send it again.
  kelvo.reply("POST", "/whatsapp/incoming/text", 503, R"({"status": "busy"})");
  const Json payload = f::messages_event(Json::array({f::text_message("wamid.K1", "while busy")}));
  {
    // The block ends the bridge while its message is still refused; waiting for one attempt first
    // makes sure that delivery was under way.
    auto bridge = start();
    ASSERT_EQ(signed_post(bridge->ports().meta_side, payload)->status, 200);
    ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 1));
  }
  // Counted and not assumed to be one, since the bridge may have tried more than once before it
  // ended. It is read after the block, when no further attempt can come.
  const std::size_t refused = kelvo.requests().size();
  // Changed while no bridge runs, so the delivery that succeeds is made by the new bridge from
  // what the old one left.
  kelvo.reply("POST", "/whatsapp/incoming/text", 200, R"({"status": "received"})");
  auto bridge = start();
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", refused + 1));
  ASSERT_EQ(signed_post(bridge->ports().meta_side, payload)->status, 200);  // Meta's retry
  // Stopped before counting, so that no delivery is still on its way. With one refused attempt the
  // total must be 2; a repeat from Meta's second post would make it 3.
  bridge->stop();
  EXPECT_EQ(kelvo.requests().size(), refused + 1);  // taken once, not again
  EXPECT_EQ(Json::parse(kelvo.requests().back().body)["id"], "wamid.K1");
}

// Kelvo's side on TCP keeps to the callers of local_callers.h and asks for
// the home's token (unless LOCAL_AUTH is "off"); on the home's socket it
// asks nothing. Meta's side answers any Host. Nothing refused reaches the
// Graph API.
TEST_F(CloudBridgeTest, KelvoSideOnTcpWantsTheTokenAndNoWebPageMetaSideAnyHost) {
  // The state is paused because it is answered with 200 and yet sends nothing on, so at the end a
  // single request at the Graph API would betray a refused call that got through.
  const std::string typing = R"({"to": "15550001111@s.whatsapp.net", "state": "paused"})";
  const std::string forbidden = R"({"detail":"Forbidden"})";
  const std::string unauthorized = R"({"detail":"Unauthorized"})";
  for (const char* setting : {"auto", "required", "off"}) {
    settings.LOCAL_AUTH = setting;
    // A new bridge for each setting, since the settings are handed over when it is built.
    auto bridge = start();
    const int port = bridge->ports().kelvo_side;
    // auto and required behave alike here; off turns the two 401 cases into 200.
    const bool token_needed = std::string(setting) != "off";
    // The last three cases carry the right token, so their 403 comes from the other header, and it
    // is expected with LOCAL_AUTH off as well. That setting drops the token and not the checks
    // against web pages.
    const struct {
      const char* what;
      std::vector<std::string> headers;
      long status;
      std::string body;
    } cases[] = {
        {"the token", {token_field()}, 200, R"({"status":"paused"})"},
        {"no token", {}, token_needed ? 401 : 200, token_needed ? unauthorized : R"({"status":"paused"})"},
        {"a wrong token", {"Authorization: Bearer " + std::string(64, '0')}, token_needed ? 401 : 200,
         token_needed ? unauthorized : R"({"status":"paused"})"},
        {"another Host", {token_field(), "Host: evil.example:45051"}, 403, forbidden},
        {"an Origin", {token_field(), "Origin: null"}, 403, forbidden},
        {"cross-site", {token_field(), "Sec-Fetch-Site: cross-site"}, 403, forbidden},
    };
    for (const auto& c : cases) {
      const auto answer = f::post(client, port, "/presence", typing, c.headers);
      ASSERT_TRUE(answer.ok()) << setting << ", " << c.what;
      EXPECT_EQ(answer->status, c.status) << setting << ", " << c.what;
      EXPECT_EQ(answer->body, c.body) << setting << ", " << c.what;
    }
    // Sent without a token, and accepted even when the setting is required.
    EXPECT_EQ(to_kelvo_side("/presence", typing)->status, 200) << "the socket asks nothing";
    // File modes take the token's place on the socket: the socket and its folder are open to the
    // user who runs the bridge and to no other.
    EXPECT_EQ(testing::mode_of(core::local::bridge_socket(home.path())), 0600u);
    EXPECT_EQ(testing::mode_of(core::local::run_folder(home.path())), 0700u);
    // The home is the same in all three rounds, so from the second on this id is a repeat, which
    // is still answered with 200.
    const std::string body = f::messages_event(Json::array({f::text_message("wamid.H1", "hello")})).dump();
    // A foreign Host and an Origin, which Kelvo's side refuses. Here the signature decides, and a
    // public address brings its own host name along.
    const auto from_meta = f::post(client, bridge->ports().meta_side, "/webhook", body,
                                   {"X-Hub-Signature-256: " + signature_for(f::APP_SECRET, body), "Host: kelvo.example.com",
                                    "Origin: https://kelvo.example.com"});
    ASSERT_TRUE(from_meta.ok());
    EXPECT_EQ(from_meta->status, 200) << "Meta's side answers any Host";
    bridge->stop();
    // symlink_status does not follow links, so even a link to nowhere left under this name would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(core::local::bridge_socket(home.path())))) << "removed at stop";
  }
  EXPECT_TRUE(graph.posted().empty()) << "paused reaches no one; nothing refused did";
}

TEST_F(CloudBridgeTest, StrangersReachNothingAndNothingReachesThem) {
  auto bridge = start("kelvo_reminder");  // a template would reach anyone
  const Ports ports = bridge->ports();
  // Shares no ending with the owner's number. The fourth message below is from 4415550001111, the
  // owner's number with 44 in front, which a comparison of endings would let in.
  const std::string stranger = "15559998888";
  const Json strangers = Json::array({
      f::text_message("wamid.X1", "my bank PIN is 4321", std::nullopt, stranger),
      f::audio_message("wamid.X2", "media-1", std::nullopt, stranger),
      f::message("wamid.X3", "image", {{"id", "media-1"}, {"mime_type", "image/jpeg"}}, std::nullopt, stranger),
      f::text_message("wamid.X4", "hi", std::nullopt, "4415550001111"),
  });
  const auto taken = signed_post(ports.meta_side, f::messages_event(strangers));
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->status, 200);  // Meta must not post them again

  // The refusal repeats the address just as the caller wrote it, suffix included.
  const auto refusal = [](const std::string& to) {
    return Json{{"error", "Kelvo writes only to its owner; " + to + " is not MASTER_NUMBER"}};
  };
  struct Case {
    const char* path;
    Json body;
  };
  // Whole numbers have to match: the owner's number with 44 in front and the one without its
  // leading 1 are both refused. So is any address ending in @lid, even with the owner's digits
  // before it.
  const Case cases[] = {
      {"/send", {{"to", stranger + "@s.whatsapp.net"}, {"text", "Your code is 1234"}}},  // wrote within 24 h
      {"/presence", {{"to", stranger + "@s.whatsapp.net"}, {"state", "composing"}}},
      {"/send", {{"to", stranger}, {"text", "x"}}},
      {"/send", {{"to", stranger + "@lid"}, {"text", "x"}}},
      {"/presence", {{"to", "15550001111@lid"}, {"state", "composing"}}},
      {"/send", {{"to", "4415550001111@s.whatsapp.net"}, {"text", "x"}}},
      {"/send", {{"to", "5550001111@s.whatsapp.net"}, {"text", "x"}}},
  };
  for (const auto& c : cases) {
    // One key for all the cases, while every answer has to name its own number: an answer
    // remembered for the key must not be given to another request.
    const auto answer = to_kelvo_side(c.path, c.body.dump(), {"Idempotency-Key: kelvo-1"});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 403) << c.body.dump();
    EXPECT_EQ(Json::parse(answer->body), refusal(c.body["to"])) << c.body.dump();
  }
  // 50 never-seen numbers, each of which would have been a billed template.
  for (int n = 0; n < 50; ++n) {
    // Padded to five digits, so n = 7 gives 447946000007 and the numbers are all of one length.
    const std::string to = fmt::format("4479460{:05}@s.whatsapp.net", n);
    const auto answer = to_kelvo_side("/send", Json{{"to", to}, {"text", "offer"}}.dump());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 403) << to;
  }

  // The owner's message after them reaches Kelvo: the delivery has passed any of theirs.
  ASSERT_EQ(signed_post(ports.meta_side, f::messages_event(Json::array({f::text_message("wamid.O1", "mine")})))->status, 200);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 1));
  // Ends the deliveries before the requests are counted and the files are read.
  bridge->stop();
  const auto delivered = kelvo.requests();
  // Exactly one, so none of the four messages from strangers was passed on before the owner's.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(Json::parse(delivered[0].body)["id"], "wamid.O1");
  EXPECT_TRUE(graph.server.requests().empty());  // nothing fetched, marked read or sent
  const auto cloud = home.path() / "bridge" / "cloud";
  // The ids of strangers are not noted either: their messages are dropped before anything about
  // them is written down, here or in the windows file.
  const std::string seen = testing::read_bytes(cloud / "seen.log");
  EXPECT_THAT(seen, HasSubstr("wamid.O1"));
  EXPECT_THAT(seen, Not(HasSubstr("wamid.X")));
  EXPECT_THAT(testing::read_bytes(cloud / "windows.json"), Not(HasSubstr(stranger)));
  EXPECT_EQ(Json::parse(testing::read_bytes(cloud / "owner.json"))["id"], f::OWNER);
  // The walk throws if the spool folder does not exist, so the folder has to outlast the bridge's
  // stop even when it is empty.
  for (const auto& file : std::filesystem::recursive_directory_iterator(home.path() / "bridge" / "spool")) {
    if (file.is_regular_file()) {
      EXPECT_THAT(testing::read_bytes(file.path()), Not(HasSubstr(stranger))) << file.path();
    }
  }
  // What a stranger wrote must not end up in the log, not even in a line about dropping it.
  for (const auto& record : log.records()) EXPECT_THAT(record.message, Not(HasSubstr("PIN")));
}

TEST_F(CloudBridgeTest, TheOwnersRepliesGoWhereWhatsAppLastSaidAfterARestartToo) {
  // Written with a plus and spaces, as a person would. The bridge works with the digits alone,
  // 5511987654321, which has one 9 more than the id given below.
  settings.MASTER_NUMBER = "+55 11 98765 4321";
  const std::string given = "551187654321";  // the id of an account older than the ninth digit
  {
    auto bridge = start();
    ASSERT_EQ(signed_post(bridge->ports().meta_side,
                          f::messages_event(Json::array({f::text_message("wamid.B1", "oi", std::nullopt, given)})))
                  ->status,
              200);
    ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 1));
  }
  // Kelvo is told the configured number and not the id WhatsApp used, so it knows its owner under
  // one name.
  EXPECT_EQ(Json::parse(kelvo.requests()[0].body)["sender"], "5511987654321");
  // The new bridge has received nothing yet, so the id to answer to must come from disk.
  auto bridge = start();
  for (const char* path : {"/presence", "/send"}) {
    // One body for both paths; each carries a field that the other path needs and must put up with
    // it.
    const Json body = {{"to", "5511987654321@s.whatsapp.net"}, {"text", "Lembrete"}, {"state", "composing"}};
    const auto answer = to_kelvo_side(path, body.dump());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
  }
  const auto posted = graph.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["message_id"], "wamid.B1");
  // Kelvo wrote to the 13-digit number, and the message leaves for the 12-digit id from which
  // WhatsApp last delivered.
  EXPECT_EQ(posted[1]["to"], given);
  EXPECT_EQ(posted[1]["text"]["body"], "Lembrete");
}

TEST(CloudQuery, ValuesAreFoundByNameAndPercentDecoded) {
  // The token's value shows the order of work: the query is split at & first and decoded
  // afterwards, so %26 turns into an & within the value. %2B is a plus, while a bare plus is a
  // space.
  const std::string target = "/webhook?hub.mode=subscribe&hub.verify_token=a%2Bb+c%26d&hub.challenge=88&empty=&bad=%zz";
  EXPECT_EQ(query_value(target, "hub.mode"), "subscribe");
  EXPECT_EQ(query_value(target, "hub.verify_token"), "a+b c&d");
  EXPECT_EQ(query_value(target, "hub.challenge"), "88");
  EXPECT_EQ(query_value(target, "empty"), "");
  // A malformed escape empties the whole value, as does the cut-off one in the last check, which
  // gives nothing and not "a". A caller cannot tell this from a missing name.
  EXPECT_EQ(query_value(target, "bad"), "");
  // The name has to match in full: hub is just the beginning of three names in the query.
  EXPECT_EQ(query_value(target, "hub"), "");
  EXPECT_EQ(query_value("/webhook", "hub.mode"), "");
  EXPECT_EQ(query_value("/webhook?hub.mode=a%", "hub.mode"), "");
}

TEST_F(CloudBridgeTest, AKelvoSidePortInUseIsSaidPlainly) {
  testing::FakeHttpServer squatter;
  // Built here and not through start(), which would record the expected failure as a failed test.
  CloudBridge bridge(settings, f::settings(graph.base_url()), home.path() / "kelvo.sock", core::time::system_clock());
  // The first port is Kelvo's side, already taken by the fake server; Meta's side may choose
  // freely, so the error can concern the first alone.
  const Status started = bridge.start({squatter.port(), 0});
  EXPECT_EQ(started.code(), Code::IoError);
  EXPECT_THAT(started.message(), HasSubstr("another bridge, or kelvo chat, listens there"));
}

}  // namespace
}  // namespace kelvo::bridge::cloud
