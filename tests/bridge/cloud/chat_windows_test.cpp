// The 24-hour window per chat on a manual clock, and what it keeps on disk.
#include "kelvo/bridge/cloud/chat_windows.h"

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::bridge::cloud {
namespace {

using namespace std::chrono_literals;
using core::logging::Level;

// Given both to the clock and as the time of messages, so the age of a window is just what the
// test advances.
constexpr std::int64_t START = 1'800'000'000;

// The clock is shared with the windows under test, which see each advance made after they were
// built.
class ChatWindowsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "windows.json"; }
  testing::TempDir dir;
  testing::ManualClock clock{core::time::TimePoint{std::chrono::seconds{START}}};
};

TEST_F(ChatWindowsTest, OpenForTwentyFourHoursAfterTheLastIncomingMessage) {
  struct Case {
    std::chrono::minutes after;
    bool open;
  };
  // The end is exclusive: at 1439 minutes the window is open, at 1440 it is closed.
  for (const auto& c : {Case{0min, true}, Case{23h + 59min, true}, Case{24h, false}, Case{24h + 1min, false}}) {
    testing::ManualClock now{core::time::TimePoint{std::chrono::seconds{START}}};
    // A file for each case, w0 to w1441, so no case reads what another has recorded.
    ChatWindows windows(dir.path() / ("w" + std::to_string(c.after.count())), now);
    ASSERT_TRUE(windows.record_incoming("15550001111", "wamid.1", START).ok());
    now.advance(c.after);
    EXPECT_EQ(windows.is_open("15550001111"), c.open) << c.after.count() << " min";
    EXPECT_FALSE(windows.is_open("15550002222")) << "a chat that never wrote";
  }
}

TEST_F(ChatWindowsTest, TheWindowAndTheTypingSurviveARestart) {
  {
    ChatWindows windows(file(), clock);
    // With no time given the message counts from the clock's present, so the window is open 23
    // hours later and closed after 25.
    ASSERT_TRUE(windows.record_incoming("15550001111", "wamid.1", std::nullopt).ok());
    ASSERT_TRUE(windows.typing_shown("15550001111", "wamid.1").ok());
  }
  EXPECT_EQ(testing::mode_of(file()), 0600u);
  clock.advance(23h);
  // A second object on the same file, so what it knows was read from disk, the typing already
  // shown included.
  ChatWindows reopened(file(), clock);
  EXPECT_TRUE(reopened.is_open("15550001111"));
  EXPECT_EQ(reopened.message_for_typing("15550001111"), std::nullopt);
  clock.advance(2h);
  EXPECT_FALSE(reopened.is_open("15550001111"));
}

TEST_F(ChatWindowsTest, AMessageDeliveredLateNeitherMovesTheWindowNorTheTyping) {
  ChatWindows windows(file(), clock);
  ASSERT_TRUE(windows.record_incoming("15550001111", "wamid.new", START).ok());
  ASSERT_TRUE(windows.record_incoming("15550001111", "wamid.old", START - 3600).ok());
  EXPECT_EQ(windows.message_for_typing("15550001111"), "wamid.new");
  // Had the late message moved the window back by its hour, it would be 24 and a half hours old
  // here, and closed.
  clock.advance(23h + 30min);
  EXPECT_TRUE(windows.is_open("15550001111"));
  // A time in the future counts as now.
  ASSERT_TRUE(windows.record_incoming("15550003333", "wamid.f", START + 999'999).ok());
  // Kept as given, the future time would hold the window open for over 11 days; counted as now, it
  // ends after these 24 hours.
  clock.advance(24h);
  EXPECT_FALSE(windows.is_open("15550003333"));
}

TEST_F(ChatWindowsTest, TypingOnceForEachIncomingMessage) {
  ChatWindows windows(file(), clock);
  EXPECT_EQ(windows.message_for_typing("15550001111"), std::nullopt);
  ASSERT_TRUE(windows.record_incoming("15550001111", "wamid.1", START).ok());
  ASSERT_EQ(windows.message_for_typing("15550001111"), "wamid.1");
  // Told the message's id, so the typing is spent for that message and the next one brings it
  // back.
  ASSERT_TRUE(windows.typing_shown("15550001111", "wamid.1").ok());
  EXPECT_EQ(windows.message_for_typing("15550001111"), std::nullopt);
  ASSERT_TRUE(windows.record_incoming("15550001111", "wamid.2", START + 1).ok());
  EXPECT_EQ(windows.message_for_typing("15550001111"), "wamid.2");
}

TEST_F(ChatWindowsTest, KeepsAtMostTheNewestChats) {
  constexpr std::size_t KEPT = 5;
  ChatWindows windows(file(), clock, KEPT);
  // Six chats for five places: 1000 wrote at START - 5 and 1005 at START, so the sixth pushes out
  // 1000.
  for (std::size_t i = 0; i <= KEPT; ++i) {
    ASSERT_TRUE(windows.record_incoming(std::to_string(1000 + i), "wamid." + std::to_string(i),
                                        START - static_cast<std::int64_t>(KEPT - i)).ok());
  }
  EXPECT_FALSE(windows.is_open("1000"));  // the quietest went
  EXPECT_TRUE(windows.is_open("1001"));
  // Reopened from the file, which must hold the newest chat as well.
  EXPECT_TRUE(ChatWindows(file(), clock, KEPT).is_open(std::to_string(1000 + KEPT)));
}

TEST_F(ChatWindowsTest, AnUnreadableFileClosesEveryWindowWithAWarning) {
  // Broken at three depths: no JSON at all, a list where an object belongs, and a word where a
  // time belongs.
  for (const char* content : {"not json", R"({"chats": []})", R"({"chats": {"1": {"last_incoming_at": "soon"}}})"}) {
    testing::write_bytes(file(), content);
    // New in each round, so the count of one warning is that round's own.
    const testing::LogCapture log;
    ChatWindows windows(file(), clock);
    EXPECT_FALSE(windows.is_open("1")) << content;
    EXPECT_EQ(log.messages(Level::Warning).size(), 1u) << content;
  }
}

}  // namespace
}  // namespace kelvo::bridge::cloud
