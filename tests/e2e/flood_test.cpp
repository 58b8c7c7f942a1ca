// The built `kelvo serve` under each flood of the flood table (bench/
// flood_table.cpp measures the owner's answer times under the same shapes):
// while it runs the owner's text webhook is answered "received", and the
// connections that give way are the flood's, oldest or largest first.
// Loops are bounded; the floods stay within the deadlines they rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/serve_fixture.h"
#include "kelvo/routes/endpoints.h"
#include "support/raw_http.h"

namespace kelvo::e2e {
namespace {

using ::testing::HasSubstr;
using testing::post_request;
using testing::RawConnection;

const std::string TEXT(routes::TEXT_WEBHOOK);
const std::string RECEIVED = R"(200 {"status":"received"})";
const std::string STRANGER_TEXT = R"({"sender": "999", "message": "x"})";
const std::string UNAUTHORIZED = R"(200 {"status":"unauthorized"})";
constexpr std::size_t CAP = 2048;
constexpr std::size_t BEYOND_CAP = 64;  // the flood opens this many more

using Connections = std::vector<std::unique_ptr<RawConnection>>;

class FloodOnBridgePort : public ServeOnBridgePort {
 protected:
  FloodOnBridgePort() { testing::make_room_for_sockets(); }

  // Five owner messages, each on a fresh connection: their answers.
  std::vector<std::string> owner_answers() const {
    std::vector<std::string> answers;
    for (int i = 0; i < 5; ++i) {
      const auto answer = testing::exchange(port, post_request(TEXT, R"({"sender": "123", "message": "probe"})"));
      answers.push_back(answer ? answer->summary() : "no answer");
    }
    return answers;
  }
  // `count` connections opened one after the other, each sending `start`.
  Connections open(std::size_t count, const std::string& start) const {
    Connections connections;
    for (std::size_t i = 0; i < count; ++i) {
      connections.push_back(std::make_unique<RawConnection>(port));
      if (!start.empty()) connections.back()->send(start);
    }
    return connections;
  }
  // Which of them are no longer served: each is sent `rest` (what ends its
  // request, here a stranger's, so nothing runs) and is expected to answer.
  static std::vector<std::size_t> gone(const Connections& connections, const std::string& rest) {
    std::vector<std::size_t> closed;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      connections[i]->send(rest);
      const auto answer = connections[i]->read_answer();
      if (!answer) {
        closed.push_back(i);
      } else {
        EXPECT_EQ(answer->summary(), UNAUTHORIZED) << i;
      }
    }
    return closed;
  }
};

const std::vector<std::string> ALL_RECEIVED(5, RECEIVED);

// Heads that declare the webhook's 32 MiB and dribble: they hold what they
// sent, not what they declared, so none needs to give way.
TEST_F(FloodOnBridgePort, HeadsDeclaring32MiBHoldOnlyWhatTheySent) {
  auto service = start();
  Connections heads = open(8, "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554432\r\n\r\n{");
  for (auto& head : heads) head->send("\"");
  EXPECT_EQ(owner_answers(), ALL_RECEIVED);
  for (auto& head : heads) EXPECT_TRUE(head->send("a")) << "still read";
}

// Silent connections and slow heads beyond the cap: every newcomer takes the
// place of the oldest, so the owner is served and the oldest are the ones
// closed, without an answer; the newer ones are still served.
TEST_F(FloodOnBridgePort, BeyondTheCapTheOldestSilentConnectionsAndSlowHeadsGiveWay) {
  auto service = start();
  const std::string head_start = "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: a";
  const struct {
    const char* name;
    std::string start;  // what each flood connection sends at first
    std::string rest;   // what ends its request
  } floods[] = {
      {"silent connections", "", post_request(TEXT, STRANGER_TEXT)},
      {"slow heads", head_start,
       "a\r\nContent-Length: " + std::to_string(STRANGER_TEXT.size()) + "\r\n\r\n" + STRANGER_TEXT},
  };
  for (const auto& flood : floods) {
    Connections connections = open(CAP + BEYOND_CAP, flood.start);
    if (!flood.start.empty()) {
      for (auto& connection : connections) connection->send("a");  // a drip
    }
    EXPECT_EQ(owner_answers(), ALL_RECEIVED) << flood.name;
    const auto closed = gone(connections, flood.rest);
    EXPECT_GE(closed.size(), BEYOND_CAP) << flood.name << ": one for each newcomer beyond the cap";
    EXPECT_LE(closed.size(), BEYOND_CAP + 5) << flood.name << ": and one for each owner message at most";
    for (const std::size_t i : closed) EXPECT_LT(i, BEYOND_CAP + 32) << flood.name << ": the oldest give way";
  }
  EXPECT_THAT(service->err(), HasSubstr("WARNING  | 2048 connections are open, the most this server keeps: a new one "
                                        "takes the place of the one idle longest"));
}

// Large bodies that together pass the 256 MiB held at once, then stall: the
// largest unfinished ones are cut (closed without an answer, or refused as
// busy when it was their own bytes), and the owner's small message fits.
TEST_F(FloodOnBridgePort, LargeBodiesBeyondTheTotalAreCutAndTheOwnersMessageFits) {
  auto service = start();
  constexpr std::size_t SENT = 30u << 20;
  const std::string chunk(1u << 20, 'x');
  Connections bodies;
  for (int i = 0; i < 9; ++i) {  // 270 MiB sent
    bodies.push_back(std::make_unique<RawConnection>(port));
    bodies.back()->send("POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554432\r\n\r\n");
    for (std::size_t sent = 0; sent < SENT && bodies.back()->send(chunk); sent += chunk.size()) {
    }
  }
  EXPECT_EQ(owner_answers(), ALL_RECEIVED);
  std::size_t cut = 0;
  for (auto& body : bodies) {
    std::string rest;
    if (!body->wait_closed(100ms, &rest)) continue;  // still held, stalled (a cut one closed long before)
    ++cut;
    EXPECT_THAT(rest, ::testing::AnyOf("", HasSubstr("HTTP/1.1 503 "))) << "cut, or refused as busy";
  }
  EXPECT_GE(cut, 1u) << "270 MiB do not fit in 256";
  EXPECT_LE(cut, 2u) << "no more than makes room";
}

}  // namespace
}  // namespace kelvo::e2e
