/*
 * Checks how a record becomes one line of text, how levels are parsed, where records go, how
 * quoted text is masked and cut, and how a flood of records is thinned out. The format tests call
 * format_line directly with a fixed moment, so they need no sink. The others install a LogCapture,
 * which takes the records for as long as it lives and gives way to the one before it when
 * destroyed. The throttle test also drives a manual clock, so no test waits for real time.
 */
#include "kelvo/core/logging/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "kelvo/core/logging/stderr_sink.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace kelvo::core::logging {
namespace {

using namespace std::chrono_literals;

// The 123456 microseconds are there to show up as .123 in the line, which keeps three digits.
time::TimePoint some_moment() { return time::TimePoint(std::chrono::seconds(1'798'644'745) + 123456us); }

TEST(Logging, LineFormatIsTimeLevelMessageOnOneLine) {
  const std::string line = format_line(some_moment(), Level::Success, "Message delivered\nsecond line");
  // The date and time are matched by shape only, the milliseconds exactly. The level is padded to
  // eight characters so the messages line up, and the newline comes out as a backslash and an n.
  EXPECT_TRUE(RE2::FullMatch(line, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.123 \| SUCCESS  \| Message delivered\\nsecond line)"))
      << line;
  EXPECT_NE(format_line(some_moment(), Level::Warning, "x").find(" | WARNING  | x"), std::string::npos);
  EXPECT_NE(format_line(some_moment(), Level::Info, "x").find(" | INFO     | x"), std::string::npos);
}

// Whatever a stranger, a model or a peer puts in a record, the line stays one
// line of visible characters.
TEST(Logging, ControlCharactersAndBadBytesAreWrittenAsVisibleEscapes) {
  struct Case {
    std::string message;
    std::string written;
  };
  // The NUL row passes a length of 8, since a plain literal would end at the NUL. The csi literal
  // is split because \x9b31 would otherwise be read as one hex escape. U+009B is valid UTF-8 but a
  // control character, so it is written as a code point; bytes that are not UTF-8 are written one
  // by one.
  const std::vector<Case> cases = {
      {"a\nb\r\nc", "a\\nb\\r\\nc"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"bell\a nul", "bell\\x07 nul"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b" "31m", "csi \\u009b31m"},
      {"bad \xff\xfe bytes \xc3", "bad \\xff\\xfe bytes \\xc3"},
      {"fine: émoji 🚀 ✓", "fine: émoji 🚀 ✓"},
  };
  for (const auto& c : cases) {
    const std::string line = format_line(some_moment(), Level::Info, c.message);
    // 14 is the length of the separator searched for, so the rest of the line is the written
    // message alone.
    EXPECT_EQ(line.substr(line.find(" | INFO     | ") + 14), c.written) << c.written;
  }
}

TEST(Logging, LevelsParseInAnyCase) {
  EXPECT_EQ(parse_level("success"), Level::Success);
  EXPECT_EQ(parse_level("WARNING"), Level::Warning);
  EXPECT_FALSE(parse_level("verbose"));
}

// While the inner capture lives it takes every record, and the outer one sees none of them: after
// 400 debug records and a warning, the outer holds only the one logged after the block.
TEST(Logging, TheInstalledSinkSeesEveryLevelFromEveryThreadAndInstallationsNest) {
  testing::LogCapture outer;
  {
    testing::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) debug("thread " + std::to_string(t));
      });
    }
    // All threads must be done before the count: 4 threads of 100 records make the 400.
    for (auto& thread : threads) thread.join();
    warning("careful");
    EXPECT_EQ(capture.messages(Level::Debug).size(), 400u);
    EXPECT_TRUE(capture.contains(Level::Warning, "care"));
    EXPECT_FALSE(capture.contains(Level::Error, "care"));
  }
  info("back to the outer one");
  EXPECT_EQ(outer.records().size(), 1u);
}

// A key split by a cut cannot be masked afterwards, so quoted text is masked first.
TEST(Logging, QuotedTextIsMaskedBeforeItIsCutAtEveryOffset) {
  const std::string key = "gsk_live_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmn";
  // The capture is given both keys, and these are the values that quoted has to mask.
  const testing::LogCapture log({key, "tvly-dev-0123456789SECRETSECRET"});
  // Moves the key step by step so that the cut falls before, inside and after it. If the cut came
  // first, some offset would leave a piece that no longer equals the key and slips through.
  for (size_t offset = 150; offset <= 210; ++offset) {
    const std::string body = std::string(offset, '.') + key + " trailing";
    const std::string shown = quoted(body, QUOTED_BODY);
    EXPECT_EQ(shown.find("ABCDEFGH"), std::string::npos) << offset;
    EXPECT_LE(shown.size(), QUOTED_BODY + 3 + 4) << offset;
  }
  // The prefix and the last four characters stay, so a reader can tell which key it was. A key
  // already cut short has no such end, so only its prefix is shown, and the dots that follow come
  // from the text itself.
  EXPECT_EQ(quoted("tvly-dev-0123456789SECRETSECRET", 64), "tvly-…CRET");
  EXPECT_EQ(quoted("bad key " + key.substr(0, 24) + "...", 64), "bad key gsk_…...") << "a key cut short";
  EXPECT_EQ(quoted("short", 64), "short");
  // The mark is added after the limit: 64 characters and three dots make 67. A text within the
  // limit gets no mark.
  EXPECT_EQ(quoted(std::string(70, 'x'), 64), std::string(64, 'x') + "...");
}

// A missing text and an empty one are kept apart: only the missing one becomes None.
TEST(Logging, ATextAModelLeftOutIsQuotedAsNone) {
  EXPECT_EQ(quoted_or_none(std::nullopt), "None");
  EXPECT_EQ(quoted_or_none(std::string()), "");
  EXPECT_EQ(quoted_or_none(std::string("web_search")), "web_search");
}

// In the first second 5 of 1000 pass and 995 are counted. A second later the next call writes that
// count, then its own line. Of the 7 that follow, 4 fill up the second and 3 are counted.
TEST(Logging, AThrottleLetsAFewASecondThroughAndCountsTheRest) {
  testing::ManualClock clock(time::TimePoint(std::chrono::hours(1)));
  const testing::LogCapture log;
  {
    Throttle throttle("warnings about strangers", clock);
    for (int i = 0; i < 1000; ++i) throttle.log(Level::Warning, "stranger " + std::to_string(i));
    EXPECT_EQ(log.messages(Level::Warning).size(), Throttle::PER_SECOND);
    clock.advance(1s);
    throttle.log(Level::Warning, "a later stranger");
    for (int i = 0; i < 7; ++i) throttle.log(Level::Warning, "more");
  }
  const auto lines = log.messages(Level::Warning);
  // 5 + 1 + 1 + 4 + 1 = 12 lines. The line with the count does not use up one of the five.
  ASSERT_EQ(lines.size(), Throttle::PER_SECOND + 1 + 1 + (Throttle::PER_SECOND - 1) + 1);
  EXPECT_EQ(lines[Throttle::PER_SECOND], "995 more warnings about strangers were left out of the log (at most 5 a second)");
  EXPECT_EQ(lines[Throttle::PER_SECOND + 1], "a later stranger");
  EXPECT_EQ(lines.back(), "3 more warnings about strangers were left out of the log (at most 5 a second)");
}

}  // namespace
}  // namespace kelvo::core::logging
