/*
 * Checks the durable queue between the bridge and the runs: put stores a message, take hands out
 * the next one and marks its run as begun, finish removes it. Reopening the database stands for a
 * process restart, after which waiting messages are still there and those begun but not finished
 * come out through interrupted. The tests also cover repeated bridge ids, edits of waiting
 * messages, the bounds on messages and bytes, closing, and the arrival time kept in the health
 * store.
 */
#include "kelvo/service/inbox.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::service {
namespace {

class InboxTest : public ::testing::Test {
 protected:
  // The inbox as a new process finds the same database.
  void reopen(InboxLimits limits = {}) {
    // The inbox was built on this database, so it has to go first.
    inbox.reset();
    database.reset();
    database.emplace(core::storage::database_file(home.path()));
    inbox.emplace(*database, clock, limits);
  }
  void reopen_with(health::HealthStore& health, InboxLimits limits) {
    // The database stays open here: the health store was built on it and must not lose it.
    inbox.reset();
    inbox.emplace(*database, clock, limits, &health);
  }
  std::vector<std::string> take_all() {
    std::vector<std::string> texts;
    // take waits when the inbox is empty, so the count is checked before each call. Finishing
    // every message keeps it from showing up as interrupted after a reopen.
    while (inbox->count() > 0) {
      const auto message = inbox->take();
      texts.push_back(message->text);
      inbox->finish(*message);
    }
    return texts;
  }

  testing::TempDir home;
  testing::ManualClock clock{"2026-04-18 10:30:00", "UTC"};
  // Declared after home and before the inbox: members are destroyed in reverse, so the inbox goes
  // before the database and the database before its directory.
  std::optional<core::storage::Database> database{std::in_place, core::storage::database_file(home.path())};
  std::optional<Inbox> inbox{std::in_place, *database, clock};
};

TEST_F(InboxTest, MessagesRunInArrivalOrderAndSurviveAReopen) {
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(inbox->put({"123", text, std::nullopt}).ok());
  reopen();
  EXPECT_TRUE(inbox->interrupted().empty());
  EXPECT_EQ(take_all(), (std::vector<std::string>{"one", "two", "three"}));
  reopen();
  EXPECT_EQ(inbox->count(), 0u) << "a finished message is gone for good";
}

TEST_F(InboxTest, ARunCutShortIsHandedOutOnceAsInterruptedAndNeverRunAgain) {
  for (const char* text : {"one", "two"}) ASSERT_TRUE(inbox->put({"123", text, std::nullopt}).ok());
  ASSERT_EQ(inbox->take()->text, "one");  // its run begins; the process dies
  reopen();
  const auto cut_short = inbox->interrupted();
  ASSERT_EQ(cut_short.size(), 1u);
  EXPECT_EQ(cut_short[0].text, "one");
  EXPECT_EQ(take_all(), std::vector<std::string>{"two"});
  // The earlier call to interrupted handed the message out, so a second restart has nothing to
  // report.
  reopen();
  EXPECT_TRUE(inbox->interrupted().empty());
}

TEST_F(InboxTest, TheSameBridgeIdIsTakenOnceEvenAfterItsRun) {
  ASSERT_TRUE(inbox->put({"123", "hi", "wamid.1"}).ok());
  ASSERT_TRUE(inbox->put({"123", "hi", "wamid.1"}).ok()) << "the bridge posts again: answered as taken";
  EXPECT_EQ(take_all(), std::vector<std::string>{"hi"});
  reopen();
  // Accepted but not stored: the id was taken before the reopen, so "hi" is missing from the list
  // below.
  ASSERT_TRUE(inbox->put({"123", "hi", "wamid.1"}).ok());
  ASSERT_TRUE(inbox->put({"123", "other", "wamid.2"}).ok());
  ASSERT_TRUE(inbox->put({"123", "no id", std::nullopt}).ok());
  ASSERT_TRUE(inbox->put({"123", "no id", std::nullopt}).ok()) << "without an id, each post is a message";
  EXPECT_EQ(take_all(), (std::vector<std::string>{"other", "no id", "no id"}));
  clock.advance(Inbox::SEEN_FOR + std::chrono::hours(1));
  reopen();
  ASSERT_TRUE(inbox->put({"123", "hi", "wamid.1"}).ok());
  EXPECT_EQ(take_all(), std::vector<std::string>{"hi"}) << "an id is remembered for a week";
}

// An id taken without a message (a medium the bridge left out, answered
// without a run) is one of the same ids: new once, across a reopen, and
// shared with the messages' own; it fills no bound, stores nothing, and a
// closed inbox refuses it as busy.
TEST_F(InboxTest, AnIdTakenWithoutAMessageIsNewOnceAmongTheMessagesIds) {
  reopen({.messages = 1, .bytes = 100});
  ASSERT_TRUE(inbox->put({"123", "fills the inbox", "wamid.1"}).ok());
  EXPECT_EQ(inbox->take_once("wamid.L1").value(), true) << "a full inbox still takes an id";
  EXPECT_EQ(inbox->take_once("wamid.L1").value(), false) << "posted again";
  EXPECT_EQ(inbox->take_once("wamid.1").value(), false) << "a stored message's id";
  EXPECT_EQ(inbox->count(), 1u);
  reopen({.messages = 1, .bytes = 100});
  EXPECT_EQ(inbox->take_once("wamid.L1").value(), false) << "durable";
  EXPECT_EQ(take_all(), std::vector<std::string>{"fills the inbox"}) << "nothing else was stored";
  // put reports success for a repeated id as well, so only the count shows that nothing was
  // stored.
  ASSERT_TRUE(inbox->put({"123", "posted under a taken id", "wamid.L1"}).ok());
  EXPECT_EQ(inbox->count(), 0u) << "taken before";
  inbox->close();
  EXPECT_EQ(inbox->take_once("wamid.L2").status().code(), Code::Busy);
}

// An edit of a message still waiting replaces its text where it stands, in
// the same commit as the edit's own id; an edit of one whose run has begun
// (or is gone, or never came) enters as a message of its own. Each edit is
// taken once, by its own id.
TEST_F(InboxTest, AnEditReplacesTheWaitingMessageInPlaceElseEntersOnceAsItsOwn) {
  const auto edit = [](const char* id, const char* target, const char* text) {
    // The message carries two forms of the text. The plain one in EditOf replaces a waiting
    // message; the marked one is used when the edit enters on its own.
    return InboxMessage{"123", std::string("(edited) ") + text, id, EditOf{target, text}};
  };
  ASSERT_TRUE(inbox->put({"123", "meet at 4", "A"}).ok());
  ASSERT_TRUE(inbox->put({"123", "and bring the keys", "B"}).ok());
  ASSERT_TRUE(inbox->put(edit("E1", "A", "meet at 5")).ok());
  ASSERT_TRUE(inbox->put(edit("E1", "A", "meet at 5")).ok()) << "posted again: taken once";
  ASSERT_TRUE(inbox->put(edit("E2", "A", "meet at 6")).ok()) << "a second edit of the same message";
  EXPECT_EQ(inbox->count(), 2u);
  reopen();  // the replacement is durable
  const auto first = inbox->take();
  EXPECT_EQ(first->text, "meet at 6") << "in place, in its turn";
  ASSERT_TRUE(inbox->put(edit("E3", "A", "meet at 7")).ok()) << "its run has begun";
  ASSERT_TRUE(inbox->put(edit("E4", "B", "and the umbrella")).ok());
  ASSERT_TRUE(inbox->put(edit("E5", "Z", "never seen")).ok());
  ASSERT_TRUE(inbox->put(edit("E3", "A", "meet at 7")).ok());
  inbox->finish(*first);
  // "A" was already running, so E3 entered at the end; E4 changed "B" in its place; E5 found no
  // target and entered after E3.
  EXPECT_EQ(take_all(), (std::vector<std::string>{"and the umbrella", "(edited) meet at 7", "(edited) never seen"}));
  EXPECT_EQ(inbox->count(), 0u);
}

// The bytes bound counts what an edit leaves: the edited message's new text.
TEST_F(InboxTest, AnEditInPlaceCountsTheNewTextsBytes) {
  // A message counts the bytes of its sender and its text. "123" with 30 characters makes 33, and
  // the edit as posted makes 3 + 11 = 14, so 47 is just enough while both are counted. Afterwards
  // only 3 + 2 = 5 remain.
  const InboxLimits limits{.messages = 10, .bytes = 47};
  reopen(limits);
  ASSERT_TRUE(inbox->put({"123", std::string(30, 'a'), "A"}).ok());               // 33 bytes
  ASSERT_TRUE(inbox->put({"123", "(edited) bb", "E1", EditOf{"A", "bb"}}).ok());  // room for 14 more while it is put
  EXPECT_TRUE(inbox->put({"123", std::string(39, 'c'), std::nullopt}).ok()) << "5 + 42 bytes fit in 47";
  EXPECT_EQ(inbox->put({"1", "x", std::nullopt}).code(), Code::Busy);
  reopen(limits);
  EXPECT_EQ(inbox->put({"1", "x", std::nullopt}).code(), Code::Busy) << "read back the same at opening";
  EXPECT_EQ(take_all(), (std::vector<std::string>{"bb", std::string(39, 'c')}));
  EXPECT_TRUE(inbox->put({"123", std::string(44, 'd'), std::nullopt}).ok()) << "all of it free again";
}

TEST_F(InboxTest, BeyondEitherBoundAMessageIsBusyAndNotStored) {
  reopen({.messages = 3, .bytes = 100});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(inbox->put({"123", "m" + std::to_string(i), std::nullopt}).ok());
  // Only the message bound is at work here: three messages of 5 bytes and one of 7 make 22, far
  // below 100.
  EXPECT_EQ(inbox->put({"123", "four", std::nullopt}).code(), Code::Busy);
  reopen({.messages = 3, .bytes = 100});
  EXPECT_EQ(inbox->count(), 3u) << "the counts are read back at opening";
  EXPECT_EQ(inbox->put({"123", "four", std::nullopt}).code(), Code::Busy);
  take_all();
  EXPECT_EQ(inbox->put({"123", std::string(98, 'x'), std::nullopt}).code(), Code::Busy) << "101 bytes";
  EXPECT_TRUE(inbox->put({"123", std::string(97, 'x'), std::nullopt}).ok()) << "100 bytes";
  // The 100 bytes are used up, so the single byte of the sender is refused though just one message
  // waits.
  EXPECT_EQ(inbox->put({"1", "", std::nullopt}).code(), Code::Busy);
}

TEST_F(InboxTest, ConcurrentPutsAreAllDurableAndKeepEachSendersOrder) {
  constexpr int THREADS = 32;
  constexpr int EACH = 20;
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        ASSERT_TRUE(inbox->put({std::to_string(t), std::to_string(i), std::nullopt}).ok());
      }
    });
  }
  for (auto& sender : senders) sender.join();
  reopen();
  // Senders may interleave freely, but each one's texts must come out as 0, 1, 2 and so on. A
  // sender's counter starts at 0 on first use.
  std::map<std::string, int> next;
  int taken = 0;
  while (inbox->count() > 0) {
    const auto message = inbox->take();
    EXPECT_EQ(std::stoi(message->text), next[message->sender]++) << message->sender;
    inbox->finish(*message);
    ++taken;
  }
  EXPECT_EQ(taken, THREADS * EACH);
}

TEST_F(InboxTest, AClosedInboxTakesNothingAndKeepsWhatWaits) {
  ASSERT_TRUE(inbox->put({"123", "running", std::nullopt}).ok());
  ASSERT_EQ(inbox->take()->text, "running");
  // The one message is already taken, so this take finds nothing and can only end through close().
  // The result is the same if close() comes first.
  std::thread taker([&] { EXPECT_FALSE(inbox->take()) << "close() ends a take that waits"; });
  inbox->close();
  taker.join();
  EXPECT_EQ(inbox->put({"123", "late", std::nullopt}).code(), Code::Busy);
  reopen();
  EXPECT_EQ(inbox->interrupted().size(), 1u) << "the run under way was never finished";
}

TEST_F(InboxTest, AStoreThatFailsIsTheStatusOfThePutAndNothingIsCounted) {
  database->write([](SQLite::Database& db) {
    // The trigger makes SQLite refuse the insert with this text, so the test can follow it into
    // the status without filling a disk.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON inbox BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  });
  const Status refused = inbox->put({"123", "lost?", std::nullopt});
  EXPECT_EQ(refused.code(), Code::IoError);
  EXPECT_NE(refused.message().find("database or disk is full"), std::string::npos) << refused.message();
  EXPECT_EQ(inbox->count(), 0u);
}

// A message's arrival is on disk with the message: the commit that stores
// it carries it. A post taken before, or refused, is no arrival.
TEST_F(InboxTest, AStoredMessagesArrivalIsRecordedInItsOwnCommit) {
  // A clock apart from the inbox's, half an hour ahead, shows that the arrival time comes from the
  // health store.
  testing::ManualClock health_clock{"2026-04-18 11:00:00", "UTC"};
  health::HealthStore health{*database, health_clock};
  reopen_with(health, {.messages = 2, .bytes = 100});
  // Read from the home directory, not from the store object, to see what was committed.
  const auto arrival = [&] { return health::read_home_health(home.path(), health_clock.now())->last_message; };
  ASSERT_TRUE(inbox->put({"123", "hi", "wamid.1"}).ok());
  const core::time::TimePoint first = health_clock.now();
  EXPECT_EQ(arrival(), first);
  health_clock.advance(std::chrono::minutes(5));
  ASSERT_TRUE(inbox->put({"123", "hi", "wamid.1"}).ok());
  EXPECT_EQ(arrival(), first) << "posted again: taken before";
  // Stored at 11:05, five minutes after the first; the refusal at 11:10 leaves that time in place.
  ASSERT_TRUE(inbox->put({"123", "two", std::nullopt}).ok());
  health_clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(inbox->put({"123", "three", std::nullopt}).code(), Code::Busy);
  EXPECT_EQ(arrival(), first + std::chrono::minutes(5)) << "refused: no arrival";
  EXPECT_EQ(health.figures().last_message, first + std::chrono::minutes(5));
  // The health store is local and ends before the fixture's inbox, which was given a pointer to
  // it.
  inbox.reset();
}

}  // namespace
}  // namespace kelvo::service
