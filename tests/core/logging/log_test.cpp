#include "kelvo/core/logging/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

namespace kelvo::core::logging {
namespace {

TEST(Logging, LineFormatIsTimeLevelMessageOnOneLine) {
  const std::string line = format_line(Level::Success, "Message delivered\nsecond line");
  EXPECT_TRUE(RE2::FullMatch(line, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| SUCCESS  \| Message delivered\\nsecond line)"))
      << line;
  EXPECT_NE(format_line(Level::Warning, "x").find(" | WARNING  | x"), std::string::npos);
  EXPECT_NE(format_line(Level::Info, "x").find(" | INFO     | x"), std::string::npos);
}

TEST(Logging, LevelsParseInAnyCaseAndSuccessSitsBetweenInfoAndWarning) {
  EXPECT_EQ(parse_level("success"), Level::Success);
  EXPECT_EQ(parse_level("WARNING"), Level::Warning);
  EXPECT_FALSE(parse_level("verbose"));
  EXPECT_LT(Level::Info, Level::Success);
  EXPECT_LT(Level::Success, Level::Warning);
}

TEST(Logging, CaptureSeesEveryLevelFromEveryThread) {
  const Level before = level();
  set_level(Level::Error);  // stderr quiet; the capture still sees everything
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) debug("thread " + std::to_string(t));
    });
  }
  for (auto& thread : threads) thread.join();
  warning("careful");
  set_level(before);
  EXPECT_EQ(capture.messages(Level::Debug).size(), 400u);
  EXPECT_TRUE(capture.contains(Level::Warning, "care"));
  EXPECT_FALSE(capture.contains(Level::Error, "care"));
}

}  // namespace
}  // namespace kelvo::core::logging
