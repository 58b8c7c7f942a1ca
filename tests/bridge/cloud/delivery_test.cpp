// The delivery to a fake Kelvo on a manual clock: what each webhook gets,
// retries that keep the order, refusals set aside, voice notes fetched once.
#include "kelvo/bridge/cloud/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kelvo/core/text/json.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::logging::Level;

SpoolEntry text(const std::string& id, const std::string& message) {
  return SpoolEntry{.id = id, .kind = "text", .sender = "15550001111", .message = message};
}

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    kelvo.reply("POST", "/whatsapp/incoming/text", 200, R"({"status": "received"})");
    kelvo.reply("POST", "/whatsapp/incoming/audio", 200, R"({"status": "received"})");
    kelvo.serve_on_socket(home.path() / "kelvo.sock");
  }

  // Starts the delivery over what the spool holds by then.
  void start() {
    delivery = std::make_unique<Delivery>(*spool, client, [this](const SpoolEntry& entry) -> Result<std::string> {
      ++fetches;
      return fetch(entry);
    }, clock);
    delivery->start();
  }
  std::vector<std::string> texts_posted() const {
    std::vector<std::string> texts;
    for (const auto& request : kelvo.requests()) {
      if (request.path == "/whatsapp/incoming/text") texts.push_back(Json::parse(request.body)["message"]);
    }
    return texts;
  }
  // Waits until the delivery sleeps with nothing to do.
  bool spool_empties() const { return clock.await_sleep() && spool->size() == 0; }

  // What the tests' handlers and fetches count: first, so it outlives every
  // thread that may still touch it (the fake's, the delivery's) after a
  // test's body has returned.
  std::atomic<int> answered{0};
  std::atomic<int> posts{0};
  std::atomic<int> failures_left{0};
  testing::TempDir home;
  testing::ManualClock clock{core::time::TimePoint{std::chrono::seconds{1'800'000'000}}};
  testing::LogCapture log;
  testing::FakeHttpServer kelvo;
  core::http::HttpClient http;
  KelvoClient client{http, home.path() / "kelvo.sock"};
  std::unique_ptr<Spool> spool = std::move(Spool::open(home.path() / "spool", clock).value());
  std::function<Result<std::string>(const SpoolEntry&)> fetch = [](const SpoolEntry&) -> Result<std::string> {
    return std::string("OggS-voice");
  };
  std::atomic<int> fetches{0};
  std::unique_ptr<Delivery> delivery;  // last: it ends before what it uses
};

TEST_F(DeliveryTest, TextGoesAsJsonWithItsIdAndAVoiceNoteRawWithItsHeaders) {
  ASSERT_TRUE(spool->add(text("wamid.T1", "hello")).ok());
  ASSERT_TRUE(spool->add(SpoolEntry{.id = "wamid.A1", .kind = "audio", .sender = "15550001111", .mimetype = "audio/ogg",
                                    .media_id = "media-1"}).ok());
  start();
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/audio", 1));
  ASSERT_TRUE(spool_empties());
  const auto requests = kelvo.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[0].body), Json::parse(R"({"sender": "15550001111", "message": "hello", "id": "wamid.T1"})"));
  EXPECT_EQ(requests[1].body, "OggS-voice");
  EXPECT_EQ(requests[1].header("X-Sender"), "15550001111");
  EXPECT_EQ(requests[1].header("X-Message-Id"), "wamid.A1");
  EXPECT_EQ(requests[1].header("Content-Type"), "audio/ogg");
}

TEST_F(DeliveryTest, WhileKelvoIsBusyTheOldestIsRetriedWithBackoffAndNothingOvertakesIt) {
  kelvo.on("POST", "/whatsapp/incoming/text", [this](const httplib::Request&, httplib::Response& response) {
    const bool busy = ++answered <= 2;
    response.status = busy ? 503 : 200;
    response.set_content(busy ? R"({"status": "busy"})" : R"({"status": "received"})", "application/json");
  });
  for (const char* id : {"one", "two", "three"}) ASSERT_TRUE(spool->add(text(id, id)).ok());
  start();
  ASSERT_TRUE(clock.await_sleep());  // after the first refusal: 1 s
  EXPECT_TRUE(log.contains(Level::Warning, "Kelvo cannot take message one yet (HTTP 503 (busy)); 3 waiting, next try in 1 s"));
  clock.advance(999ms);
  ASSERT_TRUE(clock.await_sleep());
  EXPECT_EQ(kelvo.requests().size(), 1u);  // not before its time
  clock.advance(1ms);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 2));
  ASSERT_TRUE(clock.await_sleep());  // then 2 s
  clock.advance(2s);
  ASSERT_TRUE(spool_empties());
  EXPECT_EQ(texts_posted(), (std::vector<std::string>{"one", "one", "one", "two", "three"}));
  EXPECT_TRUE(log.contains(Level::Info, "Kelvo is answering again; 2 message(s) still waiting"));
  EXPECT_EQ(log.messages(Level::Warning).size(), 1u);  // the repeats at DEBUG
}

TEST_F(DeliveryTest, AMessageKelvoRefusesForGoodIsSetAsideAndTheRestGoOn) {
  kelvo.on("POST", "/whatsapp/incoming/text", [](const httplib::Request& request, httplib::Response& response) {
    response.status = Json::parse(request.body)["id"] == "bad" ? 400 : 200;
    response.set_content("{}", "application/json");
  });
  ASSERT_TRUE(spool->add(text("bad", "x")).ok());
  ASSERT_TRUE(spool->add(text("good", "y")).ok());
  start();
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 2));
  ASSERT_TRUE(spool_empties());
  EXPECT_TRUE(log.contains(Level::Error, "Kelvo refused message bad from 15550001111 for good (HTTP 400); kept in the spool's rejected/ folder"));
  EXPECT_TRUE(fs::exists(home.path() / "spool" / "rejected" / "0000000000000001.json"));
}

TEST_F(DeliveryTest, AVoiceNoteIsFetchedOnceWhateverKelvoSaysAndAFetchThatCannotWorkIsSetAside) {
  kelvo.on("POST", "/whatsapp/incoming/audio", [this](const httplib::Request&, httplib::Response& response) {
    response.status = ++posts == 1 ? 503 : 200;
    response.set_content("{}", "application/json");
  });
  failures_left = 1;
  fetch = [this](const SpoolEntry& entry) -> Result<std::string> {
    if (entry.media_id == "gone") return Status::invalid_input("HTTP 404: Unsupported get request");
    if (failures_left-- > 0) return Status::unavailable("cannot reach the WhatsApp Cloud API: refused");
    return std::string("OggS");
  };
  ASSERT_TRUE(spool->add(SpoolEntry{.id = "v1", .kind = "audio", .sender = "1", .mimetype = "audio/ogg", .media_id = "m"}).ok());
  ASSERT_TRUE(spool->add(SpoolEntry{.id = "v2", .kind = "audio", .sender = "1", .mimetype = "audio/ogg", .media_id = "gone"}).ok());
  ASSERT_TRUE(spool->add(text("t3", "after")).ok());
  start();
  ASSERT_TRUE(clock.await_sleep());  // the fetch may work later
  EXPECT_TRUE(log.contains(Level::Warning, "Kelvo cannot take message v1 yet (its audio cannot be fetched from WhatsApp"));
  clock.advance(1s);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/audio", 1));
  ASSERT_TRUE(clock.await_sleep());  // Kelvo busy: the bytes are kept, not fetched again
  clock.advance(2s);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", 1));
  ASSERT_TRUE(spool_empties());
  EXPECT_EQ(fetches, 3);  // v1 twice (once refused), v2 once
  EXPECT_EQ(posts, 2);
  EXPECT_TRUE(log.contains(Level::Error, "Voice note v2 from 1 cannot be fetched from WhatsApp (HTTP 404: Unsupported get request)"));
}

// After an entry was retried and then set aside, the delivery idles; a new
// message wakes it at once, not at the next idle look.
class DeliveryAfterSetAsideTest : public DeliveryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeliveryAfterSetAsideTest, ANewMessageIsDeliveredAtOnceAfterARetriedEntryWasSetAside) {
  const bool voice_note = GetParam();
  kelvo.on("POST", "/whatsapp/incoming/text", [this](const httplib::Request& request, httplib::Response& response) {
    const bool first = ++answered == 1;
    response.status = Json::parse(request.body)["id"] != "bad" ? 200 : first ? 503 : 400;
    response.set_content("{}", "application/json");
  });
  failures_left = 1;
  fetch = [this](const SpoolEntry&) -> Result<std::string> {
    if (failures_left-- > 0) return Status::unavailable("cannot reach the WhatsApp Cloud API: refused");
    return Status::invalid_input("HTTP 404: Unsupported get request");
  };
  if (voice_note) {
    ASSERT_TRUE(spool->add(SpoolEntry{.id = "bad", .kind = "audio", .sender = "1", .mimetype = "audio/ogg", .media_id = "m"}).ok());
  } else {
    ASSERT_TRUE(spool->add(text("bad", "x")).ok());
  }
  start();
  ASSERT_TRUE(clock.await_sleep());  // retrying
  clock.advance(RETRY_FIRST);
  ASSERT_TRUE(spool_empties());  // set aside; idle
  ASSERT_TRUE(spool->add(text("later", "y")).ok());
  delivery->wake();
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/text", voice_note ? 1 : 3));  // the clock stands still
  EXPECT_EQ(texts_posted().back(), "y");
  EXPECT_TRUE(fs::exists(home.path() / "spool" / "rejected" / "0000000000000001.json"));
}

INSTANTIATE_TEST_SUITE_P(KelvoRefusesOrTheVoiceNoteIsGone, DeliveryAfterSetAsideTest, ::testing::Bool());

TEST_F(DeliveryTest, AStopLeavesTheEntryUnderWayForTheNextStart) {
  testing::Gate hung;
  kelvo.on("POST", "/whatsapp/incoming/text", [&](const httplib::Request&, httplib::Response& response) {
    hung.wait();
    response.set_content("{}", "application/json");
  });
  ASSERT_TRUE(spool->add(text("t1", "x")).ok());
  start();
  ASSERT_TRUE(hung.await_waiters(1));
  http.cancel();
  delivery->stop();
  hung.open();
  EXPECT_EQ(spool->size(), 1u);
}

}  // namespace
}  // namespace kelvo::bridge::cloud
