#include "kelvo/service/outbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "kelvo/core/text/json.h"
#include "kelvo/core/text/unicode.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace kelvo::service {
namespace {

using core::channel::Author;
using core::channel::Handed;
using core::logging::Level;
using core::time::TimePoint;
using namespace std::chrono_literals;

constexpr const char* OWNER = "+44 7700 900123";
constexpr const char* OWNER_DIGITS = "447700900123";

// What reached the bridge's /send: the text, its idempotency key, when (by
// the test's clock), and whether the bridge answered 200.
struct Arrival {
  std::string to;
  std::string text;
  std::string key;
  TimePoint at;
  bool taken;
};

// A fake bridge on a port of its own that the test takes down and brings
// back, answering /send as the test says (and recording what came, by the
// test's clock); /presence is refused.
class Bridge {
 public:
  explicit Bridge(const testing::ManualClock& clock) : clock_(clock) { up(); }

  void up() {
    server_ = std::make_unique<testing::FakeHttpServer>(port_);
    server_->on("POST", "/send", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string key = request.get_header_value("Idempotency-Key");
      if (!key.empty() && hold_retries_) held_.wait();
      const Json body = Json::parse(request.body);
      std::lock_guard lock(mutex_);
      response.status = status_;
      response.set_content(status_ == 200 ? R"({"ok": true})" : R"({"error": "not connected"})", "application/json");
      arrivals_.push_back({body["to"], body["text"], key, clock_.now(), status_ == 200});
      arrived_.notify_all();
    });
    server_->reply("POST", "/presence", 503, R"({"error": "not connected"})");
  }
  void down() { server_.reset(); }
  void answer(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // Tries of stored messages wait at the gate before they are answered.
  void hold_retries() { hold_retries_ = true; }
  testing::Gate& held() { return held_; }

  int port() const { return port_; }
  std::size_t presences() const {
    std::size_t count = 0;
    for (const auto& request : server_->requests()) count += request.path == "/presence" ? 1 : 0;
    return count;
  }
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<std::string> taken() const {
    std::vector<std::string> texts;
    for (const Arrival& arrival : arrivals()) {
      if (arrival.taken) texts.push_back(arrival.text);
    }
    return texts;
  }
  // Waits until `count` sends were answered.
  bool answered(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, testing::HANG_GUARD, [&] { return arrivals_.size() >= count; });
  }
  // Waits until `count` sends have reached the server (answered or not).
  bool reached(std::size_t count) const { return server_->wait_for("/send", count); }

 private:
  const testing::ManualClock& clock_;
  const int port_ = testing::unused_loopback_port();
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  int status_ = 503;
  std::vector<Arrival> arrivals_;
  std::atomic<bool> hold_retries_{false};
  std::unique_ptr<testing::FakeHttpServer> server_;
  testing::Gate held_;  // after the server: opened before it stops
};

class OutboxTest : public ::testing::Test {
 protected:
  // Moves the clock and waits until the outbox has done what came due.
  void advance(std::chrono::microseconds by) {
    clock.advance(by);
    ASSERT_TRUE(clock.await_sleep());
  }
  void start() {
    outbox.start();
    ASSERT_TRUE(clock.await_sleep());
  }
  std::size_t tries() const { return bridge.arrivals().size(); }

  testing::ManualClock clock{"2026-04-18 10:30:00", "Europe/London"};
  const TimePoint t0 = clock.now();
  testing::LogCapture log;
  Bridge bridge{clock};
  core::http::HttpClient http;  // after the fakes: its kept connections close first
  whatsapp::BridgeClient bridge_client{http, bridge.port()};
  testing::TempDir home;
  core::storage::Database database{core::storage::database_file(home.path())};
  core::identity::IdentityStore identity{database};
  OwnerNotices notices{database, identity, OWNER, clock};
  Outbox outbox{database, bridge_client, notices, clock};
};

// Each way a bridge leaves a message untaken keeps it, and it goes with its
// idempotency key once the bridge takes it.
TEST_F(OutboxTest, WhatTheBridgeDidNotTakeWaitsAndGoesOnceItIsTaken) {
  const std::pair<const char*, int> faults[] = {
      {"503", 503}, {"500", 500}, {"204 (only 200 is taken)", 204}, {"the bridge down", 0}};
  start();
  int id = 0;
  for (const auto& [fault, status] : faults) {
    SCOPED_TRACE(fault);
    ++id;
    const std::string text = std::string("reply while ") + fault;
    if (status == 0) {
      bridge.down();
    } else {
      bridge.answer(status);
    }
    EXPECT_EQ(outbox.send_message(OWNER, {text, Author::Model}), Handed::Queued);
    EXPECT_EQ(outbox.waiting(), 1u);
    const std::string waits = fmt::format("Message {} to {} was not delivered: ", id, OWNER_DIGITS);
    EXPECT_TRUE(log.contains(Level::Warning, waits)) << waits;
    EXPECT_TRUE(log.contains(Level::Warning, "; it waits in the outbox, trying again in 30 s"));
    if (status == 0) bridge.up();
    bridge.answer(200);
    advance(30s);
    ASSERT_FALSE(bridge.taken().empty());
    EXPECT_EQ(bridge.taken().back(), text);
    EXPECT_EQ(bridge.arrivals().back().key, "kelvo-" + std::to_string(id));
    EXPECT_EQ(outbox.waiting(), 0u);
  }
  EXPECT_EQ(bridge.taken().size(), std::size(faults)) << "each taken once";
}

TEST_F(OutboxTest, AWaitingMessageIsTriedAfter30sThen2Then10Then30MinutesThenGivenUpAndTheOwnerTold) {
  identity.update_identity({{"owner", "Sam"}});
  start();
  const std::string dentist = "Your dentist is at 4 pm tomorrow, as you asked me to note.";
  EXPECT_EQ(outbox.send_message(OWNER, {dentist, Author::Model}), Handed::Queued);
  for (const auto delay : {30s, 120s, 600s, 1800s}) {
    const std::size_t before = tries();
    advance(delay - 1s);
    EXPECT_EQ(tries(), before) << "not before its time";
    advance(1s);
    EXPECT_EQ(tries(), before + 1);
  }
  std::vector<TimePoint> at;
  std::vector<std::string> keys;
  for (const Arrival& arrival : bridge.arrivals()) {
    at.push_back(arrival.at);
    keys.push_back(arrival.key);
  }
  EXPECT_EQ(at, (std::vector<TimePoint>{t0, t0 + 30s, t0 + 150s, t0 + 750s, t0 + 2550s}));
  EXPECT_EQ(keys, (std::vector<std::string>{"", "kelvo-1", "kelvo-1", "kelvo-1", "kelvo-1"}))
      << "the first try is no retry; every retry carries the key";
  EXPECT_EQ(outbox.waiting(), 0u);
  EXPECT_TRUE(
      log.contains(Level::Error, std::string("Message 1 to ") + OWNER_DIGITS +
                                     R"( was not delivered: the bridge answered 503: {"error": "not connected"}; )"
                                     "given up after 5 attempts; the owner is told when a message gets through"));
  advance(24h);
  EXPECT_EQ(tries(), 5u) << "given up for good";

  bridge.answer(200);
  EXPECT_EQ(outbox.send_message(OWNER, {"Anything else?", Author::Kelvo}), Handed::Delivered);
  EXPECT_EQ(bridge.taken(),
            (std::vector<std::string>{"Anything else?", "Sam, this message of mine did not reach you: \"" +
                                                            core::text::excerpt(dentist, 40) + "\"."}));
  EXPECT_EQ(outbox.send_message(OWNER, {"Bye.", Author::Kelvo}), Handed::Delivered);
  EXPECT_EQ(bridge.taken().size(), 3u) << "told once";
}

TEST_F(OutboxTest, LaterMessagesWaitBehindEarlierOnesOfTheirRecipientAndAllGoInOrder) {
  start();
  EXPECT_EQ(outbox.send_message(OWNER, {"first", Author::Model}), Handed::Queued);
  EXPECT_EQ(outbox.send_message("447700900123@s.whatsapp.net", {"second", Author::Model}), Handed::Queued);
  EXPECT_EQ(outbox.send_message(OWNER, {"third", Author::Kelvo}), Handed::Queued);
  EXPECT_EQ(tries(), 1u) << "the later ones wait behind the first without a try";
  EXPECT_TRUE(log.contains(Level::Info,
                           std::string("Message 2 to ") + OWNER_DIGITS + " waits in the outbox behind earlier ones"));
  EXPECT_EQ(outbox.send_message("+1 555 0100", {"to someone else", Author::Kelvo}), Handed::Queued);
  EXPECT_EQ(tries(), 2u) << "another recipient's message is not held up";
  outbox.set_typing(OWNER, true);
  EXPECT_EQ(bridge.presences(), 1u);
  EXPECT_EQ(outbox.waiting(), 4u) << "typing is never stored";

  bridge.answer(200);
  advance(30s);
  EXPECT_EQ(bridge.taken(), (std::vector<std::string>{"first", "second", "third", "to someone else"}));
  std::vector<std::string> keys;
  for (const Arrival& arrival : bridge.arrivals()) keys.push_back(arrival.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "", "kelvo-1", "kelvo-2", "kelvo-3", "kelvo-4"}));
  EXPECT_EQ(outbox.send_message(OWNER, {"fourth", Author::Model}), Handed::Delivered) << "nothing waits any more";
  advance(24h);
  EXPECT_EQ(bridge.taken(), (std::vector<std::string>{"first", "second", "third", "to someone else", "fourth"}));
  EXPECT_EQ(bridge.presences(), 1u) << "typing is never tried again";
}

// While the service was down past the messages' windows: the first is tried
// once more at start, and what waited as long behind it goes with it.
TEST_F(OutboxTest, MessagesThatWaitedTheirWholeWindowBehindOneGivenUpAreGivenUpWithIt) {
  EXPECT_EQ(outbox.send_message(OWNER, {"one", Author::Model}), Handed::Queued);
  clock.advance(1s);
  EXPECT_EQ(outbox.send_message(OWNER, {"two", Author::Model}), Handed::Queued);
  clock.advance(10min);
  EXPECT_EQ(outbox.send_message(OWNER, {"three", Author::Model}), Handed::Queued);
  clock.advance(40min);  // "one" and "two" waited 42.5 minutes and more, "three" not yet
  start();
  EXPECT_EQ(bridge.arrivals().size(), 3u) << "one at once, one at start, three at once after the other two";
  EXPECT_EQ(bridge.arrivals()[2].text, "three");
  EXPECT_TRUE(log.contains(Level::Error, std::string("Message 2 to ") + OWNER_DIGITS +
                                             " waited behind message 1 as long as it may; given up with it"));
  EXPECT_EQ(outbox.waiting(), 1u);
  bridge.answer(200);
  advance(30s);
  EXPECT_EQ(bridge.taken(),
            (std::vector<std::string>{"three", "Boss, these messages of mine did not reach you: \"one\", \"two\"."}));
}

// A try is marked before it goes: a process that ended while its try was on
// its way (the first outbox, held at the bridge) leaves the mark, and the
// next one (the second, on the same database) never sends it again. What
// merely waited goes at once at the next start.
TEST_F(OutboxTest, AMessageOnItsWayWhenItsProcessEndedIsNeverSentAgainAndAWaitingOneGoesAtStart) {
  bridge.hold_retries();
  EXPECT_EQ(outbox.send_message(OWNER, {"on its way", Author::Model}), Handed::Queued);
  outbox.start();  // tried at once
  ASSERT_TRUE(bridge.reached(2));
  {
    Outbox next(database, bridge_client, notices, clock);
    next.start();
    EXPECT_TRUE(log.contains(Level::Warning, std::string("Message 1 to ") + OWNER_DIGITS +
                                                 " was on its way to the bridge when the service last ended; it is "
                                                 "not sent again"));
    EXPECT_EQ(next.waiting(), 0u);
    bridge.answer(200);
    bridge.held().open();  // the old try gets its answer after all
    ASSERT_TRUE(bridge.answered(2));
    clock.advance(1h);
    ASSERT_TRUE(clock.await_sleep());
  }
  EXPECT_EQ(bridge.taken(), std::vector<std::string>{"on its way"});
  EXPECT_EQ(tries(), 2u) << "never a third time";

  outbox.stop();
  bridge.answer(503);
  EXPECT_EQ(outbox.send_message(OWNER, {"waiting", Author::Model}), Handed::Queued);
  bridge.answer(200);
  Outbox restarted(database, bridge_client, notices, clock);
  restarted.start();
  ASSERT_TRUE(bridge.answered(4));
  EXPECT_EQ(bridge.taken(), (std::vector<std::string>{"on its way", "waiting"})) << "without waiting for its retry";
  EXPECT_TRUE(log.contains(Level::Info, "1 message(s) wait in the outbox; trying them now"));
}

TEST_F(OutboxTest, ATryCutShortByAStopIsNeverSentAgain) {
  bridge.hold_retries();
  start();
  EXPECT_EQ(outbox.send_message(OWNER, {"cut short", Author::Model}), Handed::Queued);
  clock.advance(30s);
  ASSERT_TRUE(bridge.reached(2));
  http.cancel();  // as a second SIGTERM does
  ASSERT_TRUE(clock.await_sleep());
  EXPECT_TRUE(log.contains(Level::Warning, std::string("Message 1 to ") + OWNER_DIGITS +
                                               " was on its way to the bridge when the service stopped; it is not "
                                               "sent again"));
  EXPECT_EQ(outbox.waiting(), 0u);
  bridge.held().open();
}

// The bounds: a message beyond them is not kept, the owner is told of it
// with the next message that gets through, and beyond the bound of those
// notices the ERROR says that too.
TEST_F(OutboxTest, AMessageBeyondTheBoundsIsNotKeptAndTheOwnerIsTold) {
  struct Case {
    const char* bound;
    OutboxLimits limits;
    std::vector<std::string> texts;  // the last one is beyond the bound
    std::string full;
  };
  const Case cases[] = {
      {"messages", {2, 1u << 20}, {"one", "two", "three"}, "The outbox is full (2 messages, 30 bytes wait)"},
      {"bytes", {10, 40}, {"0123456789", std::string(30, 'x')}, "The outbox is full (1 messages, 22 bytes wait)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    testing::TempDir dir;
    core::storage::Database db(core::storage::database_file(dir.path()));
    core::identity::IdentityStore who(db);
    OwnerNotices noted(db, who, OWNER, clock);
    Outbox small(db, bridge_client, noted, clock, c.limits);
    bridge.answer(503);
    for (std::size_t i = 0; i + 1 < c.texts.size(); ++i) {
      EXPECT_EQ(small.send_message(OWNER, {c.texts[i], Author::Model}), Handed::Queued);
    }
    EXPECT_EQ(small.send_message(OWNER, {c.texts.back(), Author::Model}), Handed::NotKept);
    EXPECT_TRUE(log.contains(Level::Error, c.full + ": a message to " + OWNER_DIGITS +
                                               " is not kept; the owner is told when a message gets through"));
    bridge.answer(200);
    const std::size_t before = bridge.taken().size();
    small.start();
    ASSERT_TRUE(bridge.answered(bridge.arrivals().size() + c.texts.size()));
    const std::vector<std::string> taken = bridge.taken();
    std::vector<std::string> expected(c.texts.begin(), c.texts.end() - 1);
    expected.push_back("Boss, this message of mine did not reach you: \"" + core::text::excerpt(c.texts.back(), 40) +
                       "\".");
    EXPECT_EQ(std::vector<std::string>(taken.begin() + static_cast<std::ptrdiff_t>(before), taken.end()), expected);
    small.stop();
  }

  // The notices are bounded too: at the bound, the ERROR says the owner cannot be told.
  database.write([&](SQLite::Database& db) {
    for (std::size_t i = 0; i < MAX_UNDELIVERED_NOTED; ++i) ASSERT_TRUE(notices.add_undelivered(db, "lost"));
    EXPECT_FALSE(notices.add_undelivered(db, "one too many"));
  });
  Outbox tiny(database, bridge_client, notices, clock, {0, 0});
  bridge.answer(503);
  EXPECT_EQ(tiny.send_message(OWNER, {"nowhere to go", Author::Model}), Handed::NotKept);
  EXPECT_TRUE(log.contains(Level::Error, "is not kept; nor can the owner be told, as too many such notices wait"));
}

// Notices go only right after a message that got through, never into the
// outbox: one the bridge refuses stays noted.
TEST_F(OutboxTest, NoticesFollowAMessageThatGotThroughAndAreNeverStored) {
  notices.add_missed("Call Ali", "2026-04-18 09:00:00");
  start();  // told at start: the bridge refuses it
  EXPECT_EQ(tries(), 1u);
  EXPECT_EQ(outbox.waiting(), 0u);
  bridge.answer(200);
  EXPECT_EQ(outbox.send_message(OWNER, {"Hello.", Author::Model}), Handed::Delivered);
  EXPECT_EQ(bridge.taken(), (std::vector<std::string>{"Hello.",
                                                      "While I could not reach you I missed: Call Ali (due "
                                                      "2026-04-18 09:00:00)."}));
}

// The health store hears of each try: taken or not (each retry too), and
// of each message given up or not kept; a try a stop cut short is neither.
TEST_F(OutboxTest, TheHealthStoreHearsOfEveryTryAndOfWhatIsLost) {
  testing::ManualClock health_clock{"2026-04-18 11:00:00", "Europe/London"};  // its own: it never moves
  const TimePoint now = health_clock.now();
  health::HealthStore health{database, health_clock};
  Outbox watched{database, bridge_client, notices, clock, {}, &health};
  watched.start();
  ASSERT_TRUE(clock.await_sleep());
  EXPECT_EQ(watched.send_message(OWNER, {"given up", Author::Model}), Handed::Queued);
  for (const auto delay : {30s, 120s, 600s, 1800s}) advance(delay);
  EXPECT_EQ(health.figures(), (health::HealthFigures{std::nullopt, std::nullopt, 5, 1, 0}));

  Outbox full{database, bridge_client, notices, clock, {0, 0}, &health};
  EXPECT_EQ(full.send_message(OWNER, {"not kept", Author::Model}), Handed::NotKept);
  EXPECT_EQ(health.figures(), (health::HealthFigures{std::nullopt, std::nullopt, 6, 2, 0}));

  bridge.answer(200);
  EXPECT_EQ(watched.send_message(OWNER, {"taken", Author::Model}), Handed::Delivered);
  EXPECT_EQ(bridge.taken().size(), 2u) << "the message and the notice of what did not reach the owner";
  EXPECT_EQ(health.figures(), (health::HealthFigures{std::nullopt, now, 6, 2, 0}));

  bridge.answer(503);
  bridge.hold_retries();
  EXPECT_EQ(watched.send_message(OWNER, {"cut short", Author::Model}), Handed::Queued);
  clock.advance(30s);
  ASSERT_TRUE(bridge.reached(10));
  http.cancel();
  ASSERT_TRUE(clock.await_sleep());
  bridge.held().open();
  EXPECT_EQ(health.figures(), (health::HealthFigures{std::nullopt, now, 7, 2, 0})) << "only the first try failed";
}

// What goes out, and what waits, is the text as the owner reads it: the
// model's in WhatsApp's formatting, Kelvo's own as it stands.
TEST_F(OutboxTest, TextGoesOutAndIsStoredAsTheOwnerReadsIt) {
  bridge.answer(200);
  EXPECT_EQ(outbox.send_message(OWNER, {"**hi**", Author::Model}), Handed::Delivered);
  EXPECT_EQ(outbox.send_message(OWNER, {"*Task Board*", Author::Kelvo}), Handed::Delivered);
  bridge.answer(503);
  EXPECT_EQ(outbox.send_message(OWNER, {"## Later", Author::Model}), Handed::Queued);
  bridge.answer(200);
  outbox.start();
  ASSERT_TRUE(bridge.answered(4));
  EXPECT_EQ(bridge.taken(), (std::vector<std::string>{"*hi*", "*Task Board*", "*Later*"})) << "stored as it goes out";
}

}  // namespace
}  // namespace kelvo::service
