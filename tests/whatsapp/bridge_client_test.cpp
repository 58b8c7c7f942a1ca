/*
 * Checks what the bridge client sends over HTTP and what it logs, against a fake server that
 * records requests and gives set replies. The fixture starts with both endpoints answering 200,
 * and a test that needs another answer sets it before calling the client. Assertions then read the
 * latest recorded request and the captured log. One test runs without the fixture, against a port
 * where nothing listens.
 */
#include "kelvo/whatsapp/bridge_client.h"

#include <gtest/gtest.h>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"
#include "support/log_capture.h"
#include "support/fake_http_server.h"

namespace kelvo::whatsapp {
namespace {

using testing::LogCapture;
using core::logging::Level;

// Members are built in declaration order and before the constructor body: the client needs the
// HTTP client and the port of the running server, so both stand above it.
class BridgeClientTest : public ::testing::Test {
 protected:
  BridgeClientTest() {
    bridge.reply("POST", "/send", 200, R"({"ok": true})");
    bridge.reply("POST", "/presence", 200, R"({"ok": true})");
  }
  // Needs at least one recorded request, since back() on an empty list is undefined.
  Json last_body() { return Json::parse(bridge.requests().back().body); }

  testing::FakeHttpServer bridge;
  const core::http::HttpClient http;
  const BridgeClient client{http, bridge.port()};
  LogCapture log;
};

// Punctuation, spaces and an existing suffix all reduce to the same chat id. A number without
// digits is still sent, with nothing before the @.
TEST_F(BridgeClientTest, SendsDigitsOnlyChatIdAndTheTextUnchanged) {
  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"+92 (300) 123-4567", "923001234567@s.whatsapp.net"},
      {"923001234567", "923001234567@s.whatsapp.net"},
      {"923001234567@s.whatsapp.net", "923001234567@s.whatsapp.net"},
      {"no digits", "@s.whatsapp.net"},
  };
  for (const auto& [number, chat_id] : numbers) {
    EXPECT_TRUE(client.send_message(number, "  Hi Boss 👋\n"));
    const auto sent = bridge.requests().back();
    EXPECT_EQ(sent.path, "/send");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // The spaces, emoji and trailing newline must arrive as given; the number is printed on
    // failure to show which row broke.
    EXPECT_EQ(last_body().dump(), Json({{"to", chat_id}, {"text", "  Hi Boss 👋\n"}}).dump()) << number;
    EXPECT_TRUE(log.contains(Level::Success, "Message delivered to " + chat_id + " via Go bridge"));
  }
}

// The key travels as a header, and only when the caller passes one.
TEST_F(BridgeClientTest, ASendThatMayBeRetriedCarriesItsIdempotencyKey) {
  EXPECT_TRUE(client.send("123", "again", std::string("kelvo-42")).ok());
  EXPECT_EQ(bridge.requests().back().header("Idempotency-Key"), "kelvo-42");
  EXPECT_TRUE(client.send_message("123", "once"));
  EXPECT_FALSE(bridge.requests().back().headers.count("Idempotency-Key")) << "a first try carries none";
}

TEST_F(BridgeClientTest, EmptyTextIsSent) {
  EXPECT_TRUE(client.send_message("1", ""));
  EXPECT_EQ(last_body()["text"], "");
}

TEST_F(BridgeClientTest, TypingOnAndOff) {
  EXPECT_TRUE(client.set_typing("+1 555", true));
  // Comparing the whole dump also rules out extra fields and fixes the order of the keys.
  EXPECT_EQ(last_body().dump(), R"({"to":"1555@s.whatsapp.net","state":"composing"})");
  EXPECT_TRUE(client.set_typing("+1 555", false));
  EXPECT_EQ(last_body()["state"], "paused");
  EXPECT_EQ(bridge.requests().back().path, "/presence");
  // Presence calls that succeed leave no log record, unlike delivered messages.
  EXPECT_TRUE(log.records().empty());
}

// Even 204, a success in HTTP terms, counts as failure here, because only 200 is accepted.
TEST_F(BridgeClientTest, AnyStatusButTwoHundredIsAFailure) {
  bridge.reply("POST", "/send", 204, "");
  bridge.reply("POST", "/presence", 204, "");
  EXPECT_FALSE(client.send_message("123", "x"));
  // The reply body follows the colon, so an empty body leaves the message ending in a space.
  EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{"Go bridge returned status 204: "});
  EXPECT_FALSE(client.set_typing("123", true));
  // The one record is the error from the send above.
  EXPECT_EQ(log.records().size(), 1u) << "presence logs nothing for a refused call";
  bridge.reply("POST", "/send", 500, "bridge not logged in");
  EXPECT_FALSE(client.send_message("123", "x"));
  EXPECT_TRUE(log.contains(Level::Error, "Go bridge returned status 500: bridge not logged in"));
}

// With no reply at all there is no status to report, so the two calls are told apart by their log
// prefixes.
TEST(BridgeClientOffline, NoBridgeIsFalseWithTheErrorPrefixes) {
  const core::http::HttpClient http;
  const BridgeClient client(http, testing::unused_loopback_port());
  LogCapture log;
  EXPECT_FALSE(client.send_message("123", "hello"));
  EXPECT_FALSE(client.set_typing("123", true));
  const auto errors = log.messages(Level::Error);
  // Stops the test here on a wrong count, as the indexing below would otherwise run past the end.
  ASSERT_EQ(errors.size(), 2u);
  // rfind from position 0 matches only at the start; the rest of the message, the transport's own
  // error, is left open.
  EXPECT_EQ(errors[0].rfind("Error calling Go bridge: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Error calling Go bridge presence: ", 0), 0u) << errors[1];
}

TEST_F(BridgeClientTest, MarkAsReadContactsNothing) {
  client.mark_as_read("+1 555");
  EXPECT_TRUE(bridge.requests().empty());
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace kelvo::whatsapp
