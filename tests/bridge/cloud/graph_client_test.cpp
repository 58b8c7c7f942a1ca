// The Graph API client against a fake on loopback: what each request looks
// like, and what each failure of a medium's fetch becomes.
#include "kelvo/bridge/cloud/graph_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/text/hex.h"

namespace kelvo::bridge::cloud {
namespace {

namespace f = fixtures;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a GraphClient over loopback HTTP and checks both ends of each call: the requests the fake
// server recorded, and the value or Code the client returned. A test scripts the fake's replies,
// calls the client, then reads the recorded requests. The members depend on their order: the
// settings take their address from graph, and client is built from http and those settings. Google
// Test makes a new fixture for each test, so requests do not carry over between tests, but they
// add up within one.
class GraphClientTest : public ::testing::Test {
 protected:
  testing::FakeHttpServer graph;
  // The second argument ends up as the template's name: send_template is given only a recipient
  // and a text, yet its request must carry "reminder".
  CloudSettings cloud = f::settings(graph.base_url(), "reminder");
  core::http::HttpClient http;
  GraphClient client{http, cloud};
};

TEST_F(GraphClientTest, SendsTextTemplateAndTypingWithTheToken) {
  // One scripted reply serves the three calls below, since text, template and typing are all
  // posted to the same path.
  graph.reply("POST", f::FakeGraph::messages_path(), 200, R"({"messages": [{"id": "wamid.OUT1"}]})");
  EXPECT_EQ(client.send_text("15550001111", "hi\nthere").value(), "wamid.OUT1");
  EXPECT_EQ(client.send_template("15550001111", "Time for tea").value(), "wamid.OUT1");
  EXPECT_TRUE(client.show_typing("wamid.IN1").ok());
  const auto requests = graph.requests();
  // Stops the test on a wrong count, because the indexes 0 to 2 below would otherwise run past the
  // end.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + f::ACCESS_TOKEN);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
  // Bodies are compared as parsed JSON, so spacing and escapes make no difference. In the raw
  // string \n is a JSON escape, which parses to the same newline the C++ literal put in the sent
  // text.
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"messaging_product": "whatsapp", "to": "15550001111", "type": "text", "text": {"body": "hi\nthere"}})"));
  EXPECT_EQ(Json::parse(requests[1].body), Json::parse(R"({"messaging_product": "whatsapp", "to": "15550001111",
      "type": "template", "template": {"name": "reminder", "language": {"code": "en_US"},
      "components": [{"type": "body", "parameters": [{"type": "text", "text": "Time for tea"}]}]}})"));
  EXPECT_EQ(Json::parse(requests[2].body), Json::parse(R"({"messaging_product": "whatsapp", "status": "read",
      "message_id": "wamid.IN1", "typing_indicator": {"type": "text"}})"));
}

TEST_F(GraphClientTest, TheProvidersRefusalIsItsOwnWordsWithTheSecretsMasked) {
  // The fake echoes the token inside its error message, so the message can be passed on only after
  // masking.
  graph.reply("POST", f::FakeGraph::messages_path(), 401,
              std::string(R"({"error": {"message": "Invalid OAuth access token - Cannot parse access token )") + f::ACCESS_TOKEN +
                  R"(", "type": "OAuthException", "code": 190}})");
  const auto sent = client.send_text("15550001111", "hi");
  // A 401 is the request's fault, like the 403 and 404 among the media below; Unavailable is kept
  // for failures that may pass.
  EXPECT_EQ(sent.code(), Code::InvalidInput);
  EXPECT_THAT(sent.status().message(), HasSubstr("HTTP 401: Invalid OAuth access token - Cannot parse access token …"));
  EXPECT_THAT(sent.status().message(), Not(HasSubstr(f::ACCESS_TOKEN)));
}

// A medium as the fake describes and serves it.
struct MediumCase {
  const char* what;
  // Status of the first reply, the one that describes the medium; anything but 200 must end the
  // fetch there.
  int info_status;
  Json info;  // "URL" in "url" stands for the fake's download address
  int download_status;
  std::string download;
  Code expected;
  // Left empty for the Ok cases, where it is not looked at.
  std::string message;  // part of the failure's message
  // Requests the fetch must make: 1 when the description alone settles the outcome, 2 when the
  // download is tried as well.
  std::size_t requests;
};

TEST_F(GraphClientTest, AMediumIsDescribedThenDownloadedWithTheTokenAndEachFailureSaysWhetherToTryAgain) {
  // The length is given because the text holds a zero byte: 4 + 1 + 5 = 10. Built from the pointer
  // alone, the string would end after "OggS".
  const std::string audio("OggS\0voice", 10);
  // The same audio must pass with its digest written either way, in hex or in base64.
  const std::string hex = "b090ba1746f162cce8574fd607fd47ffb3e6c84784cfcf18de42ea42c9cc1cbe";
  const std::string base64 = "sJC6F0bxYszoV0/WB/1H/7PmyEeEz88Y3kLqQsnMHL4=";
  const std::string too_large(MAX_AUDIO_BYTES + 1, 'x');
  // 429 and the 5xx statuses become Unavailable, worth another try, while other 4xx statuses
  // become InvalidInput, whichever of the two requests met them. A size over the bound is refused
  // from the description when stated there (1 request), or else found while downloading (2
  // requests). The cut case drops only the last of the ten bytes, which the digest must notice.
  const MediumCase cases[] = {
      {"the bytes", 200, {{"url", "URL"}, {"file_size", 10}}, 200, audio, Code::Ok, "", 2},
      {"with their hex digest", 200, {{"url", "URL"}, {"sha256", hex}}, 200, audio, Code::Ok, "", 2},
      {"with their base64 digest", 200, {{"url", "URL"}, {"sha256", base64}}, 200, audio, Code::Ok, "", 2},
      {"bytes cut short", 200, {{"url", "URL"}, {"sha256", hex}}, 200, audio.substr(0, 9), Code::Corrupt,
       "do not match its sha256", 2},
      {"an expired medium", 404, {{"error", {{"message", "Unsupported get request"}}}}, 200, "", Code::InvalidInput,
       "HTTP 404: Unsupported get request", 1},
      {"the provider failing", 500, {{"error", {{"message", "Service temporarily unavailable"}}}}, 200, "",
       Code::Unavailable, "HTTP 500: Service temporarily unavailable", 1},
      {"a rate limit", 429, {{"error", {{"message", "Too many calls"}}}}, 200, "", Code::Unavailable, "HTTP 429", 1},
      {"a download refused", 200, {{"url", "URL"}}, 403, "denied", Code::InvalidInput, "HTTP 403: denied", 2},
      {"a download failing", 200, {{"url", "URL"}}, 503, "later", Code::Unavailable, "HTTP 503: later", 2},
      {"a size over the bound, said", 200, {{"url", "URL"}, {"file_size", MAX_AUDIO_BYTES + 1}}, 200, audio,
       Code::LimitReached, "larger than 32 MiB", 1},
      {"a size over the bound, found", 200, {{"url", "URL"}}, 200, too_large, Code::LimitReached, "larger than 32 MiB", 2},
      {"no address", 200, {{"id", "media-1"}}, 200, audio, Code::InvalidInput, "gave no address", 1},
      {"an address that is not http", 200, {{"url", "file:///etc/passwd"}}, 200, audio, Code::InvalidInput, "not http(s)", 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = graph.requests().size();
    Json info = c.info;
    // The fake's address is known only at run time, so the table holds a marker. contains() is
    // asked first because [] on a missing key would add a null "url", and the "no address" case
    // would no longer be one without the key.
    if (info.contains("url") && info["url"] == "URL") info["url"] = graph.base_url() + "/download?mid=7";
    graph.reply("GET", "/v23.0/4490709327384033", c.info_status, info.dump());
    // Scripted by path alone, though the address given to the client also has a query. Both
    // replies are set anew for each case and take the place of the last ones.
    graph.reply("GET", "/download", c.download_status, c.download, "audio/ogg");
    const auto fetched = client.fetch_medium("4490709327384033");
    EXPECT_EQ(fetched.code(), c.expected) << c.what << ": " << fetched.status().message();
    if (c.expected == Code::Ok) {
      EXPECT_EQ(fetched.value(), audio) << c.what;
    } else {
      EXPECT_THAT(fetched.status().message(), HasSubstr(c.message)) << c.what;
    }
    const auto requests = graph.requests();
    ASSERT_EQ(requests.size() - before, c.requests) << c.what;
    // Covers the download as well as the description: the token must go with both.
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Authorization"), std::string("Bearer ") + f::ACCESS_TOKEN) << c.what;
    }
  }
}

// A picture's bound is its own, and the digest the webhook gave must hold
// beside the one the provider gives with the address; the size it states
// is told to the caller who asks, over the bound too.
TEST_F(GraphClientTest, TheBoundAskedAndTheWebhooksDigestHold) {
  // The space after \xFF is needed: a hex escape takes in every hex digit that follows, so an "a"
  // directly after it would become part of the escape.
  const std::string photo = "\xFF\xD8\xFF a photo";
  const auto digest = sha256(photo);
  const std::string hex = core::text::to_hex(digest->data(), digest->size());
  const std::string other = std::string(64, '0');
  struct Case {
    const char* what;
    // Empty leaves file_size out of the description, and the caller must then be told no size
    // either.
    std::optional<std::uint64_t> stated;
    std::string bytes;
    std::string webhook_digest;
    std::optional<std::string> provider_digest;
    Code expected;
  };
  // 5 × 1,048,576 = 5,242,880 bytes, which the failure's message must give as 5 MiB.
  const std::size_t bound = 5u << 20;
  // Either digest alone can fail the medium, and an empty webhook digest asks for no check. The
  // bound itself is allowed: exactly 5,242,880 bytes pass, one more does not.
  const Case cases[] = {
      {"within the bound, both digests right", photo.size(), photo, hex, hex, Code::Ok},
      {"no digest from the webhook", photo.size(), photo, "", hex, Code::Ok},
      {"the webhook's digest wrong", photo.size(), photo, other, hex, Code::Corrupt},
      {"the webhook's digest wrong, none from the provider", photo.size(), photo, other, std::nullopt, Code::Corrupt},
      {"the provider's digest wrong", photo.size(), photo, hex, other, Code::Corrupt},
      {"a stated size over the bound", bound + 1, photo, hex, hex, Code::LimitReached},
      {"bytes over the bound", std::nullopt, std::string(bound + 1, 'x'), "", std::nullopt, Code::LimitReached},
      {"bytes at the bound", bound, std::string(bound, 'x'), "", std::nullopt, Code::Ok},
  };
  for (const auto& c : cases) {
    Json info = {{"url", graph.base_url() + "/download/77"}};
    if (c.stated) info["file_size"] = *c.stated;
    if (c.provider_digest) info["sha256"] = *c.provider_digest;
    graph.reply("GET", "/v23.0/77", 200, info.dump());
    graph.reply("GET", "/download/77", 200, c.bytes, "image/jpeg");
    // Made anew for each case, so a size told in one case cannot pass for the next one's.
    std::optional<std::uint64_t> stated_size;
    const auto fetched = client.fetch_medium("77", bound, c.webhook_digest, &stated_size);
    EXPECT_EQ(fetched.code(), c.expected) << c.what << ": " << fetched.status().message();
    // Holds for failed fetches too: with bound + 1 stated, the caller gets LimitReached and still
    // learns the size.
    EXPECT_EQ(stated_size, c.stated) << c.what << ": the size the provider states, told";
    if (c.expected == Code::LimitReached) {
      EXPECT_EQ(fetched.status().message(), "the medium is larger than 5 MiB") << c.what;
    } else if (c.expected == Code::Ok) {
      EXPECT_EQ(fetched.value(), c.bytes) << c.what;
    }
  }
}

TEST_F(GraphClientTest, AMediumIdThatWouldChangeThePathIsNotRequestedAndAnUnreachableProviderMayWorkLater) {
  // The id becomes part of the request's path, so one with slashes and dots, or an empty one, must
  // be turned down before anything is sent.
  EXPECT_EQ(client.fetch_medium("../12/messages").code(), Code::InvalidInput);
  EXPECT_EQ(client.fetch_medium("").code(), Code::InvalidInput);
  EXPECT_TRUE(graph.requests().empty());
  // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
  // report; that counts as Unavailable.
  const CloudSettings down = f::settings("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()));
  const auto fetched = GraphClient(http, down).fetch_medium("1");
  EXPECT_EQ(fetched.code(), Code::Unavailable);
  EXPECT_THAT(fetched.status().message(), HasSubstr("cannot reach the WhatsApp Cloud API"));
}

}  // namespace
}  // namespace kelvo::bridge::cloud
