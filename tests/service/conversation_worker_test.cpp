/*
 * Checks how a ConversationWorker stops while a run is under way: it waits for the run to end, or
 * gives up at a deadline or an interrupt. Messages go through an Inbox to the worker, whose run
 * callback records each text and blocks on a gate for those that start with "slow". Time comes
 * from a manual clock, so a test decides when a deadline passes.
 */
#include "kelvo/service/conversation_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace kelvo::service {
namespace {

using namespace std::chrono_literals;

class ConversationWorkerTest : public ::testing::Test {
 protected:
  ~ConversationWorkerTest() override { hung.open(); }

  // A worker whose runs record the message and hang on `hung` for "slow" ones.
  ConversationWorker make_worker() {
    return ConversationWorker(
        inbox,
        [this](const TakenMessage& message) {
          {
            // The lock covers the record only; a hung run must not keep it while it waits below.
            std::lock_guard lock(mutex);
            ran.push_back(message.text);
          }
          if (message.text.starts_with("slow")) hung.wait();
        },
        clock);
  }

  testing::TempDir home;
  core::storage::Database database{core::storage::database_file(home.path())};
  testing::ManualClock clock{"2026-04-18 10:30:00", "UTC"};
  Inbox inbox{database, clock};
  testing::Gate hung;
  std::mutex mutex;
  std::vector<std::string> ran;
};

TEST_F(ConversationWorkerTest, AStopLetsTheRunUnderWayFinishAndLeavesTheRestInTheInbox) {
  ASSERT_TRUE(inbox.put({"123", "slow one", std::nullopt}).ok());
  ASSERT_TRUE(inbox.put({"123", "two", std::nullopt}).ok());
  ConversationWorker worker = make_worker();
  ASSERT_TRUE(hung.await_waiters(1));
  std::thread finisher([this] { hung.open(); });
  EXPECT_TRUE(worker.stop(clock.now() + 30s));
  finisher.join();
  EXPECT_EQ(ran, std::vector<std::string>{"slow one"});
  EXPECT_EQ(inbox.count(), 1u) << "\"two\" waits for the next start";
}

TEST_F(ConversationWorkerTest, AStopGivesUpOnAHungRunAtTheGraceOrAtOnceWhenInterrupted) {
  ASSERT_TRUE(inbox.put({"123", "slow one", std::nullopt}).ok());
  ConversationWorker worker = make_worker();
  ASSERT_TRUE(hung.await_waiters(1));
  std::thread grace_passes([this] {
    // stop must have read the clock and gone to sleep first. From 10:30:00 its deadline is
    // 10:30:30, which the advance reaches; advancing earlier could put the deadline at 10:31:00
    // with the clock left at 10:30:30.
    ASSERT_TRUE(clock.await_sleep());
    clock.advance(30s);
  });
  EXPECT_FALSE(worker.stop(clock.now() + 30s));
  grace_passes.join();
  ASSERT_TRUE(worker.running());
  EXPECT_EQ(worker.running()->text, "slow one");

  std::thread interrupter([&] {
    ASSERT_TRUE(clock.await_sleep());
    worker.interrupt();
  });
  // Nothing moves the clock now, so the hour never passes and only the interrupt can end this
  // wait.
  EXPECT_FALSE(worker.stop(clock.now() + 1h));
  interrupter.join();
  hung.open();  // the worker waits for the run it has when it goes
}

}  // namespace
}  // namespace kelvo::service
