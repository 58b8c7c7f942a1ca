// The kelvo binary as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

const std::string kBinary = KELVO_BINARY;

TEST(Cli, HelpVersionAndWrongFlag) {
  const auto help = testing::run_command(kBinary + " --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("onboard"), std::string::npos) << help.output;
  const auto version = testing::run_command(kBinary + " --version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output.rfind("kelvo ", 0), 0u) << version.output;
  const auto wrong = testing::run_command(kBinary + " onboard --no-such-flag");
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.output.find("Usage"), std::string::npos) << wrong.output;
}

TEST(Cli, OnboardWithFlagsWritesAPrivateSettingsFile) {
  testing::TempDir dir;
  const auto home = dir.path() / "home";
  const auto result = testing::run_command("KELVO_HOME=" + home.string() + " " + kBinary +
                                           " onboard --master-number '+1 555 0100' --groq-key gsk_0123456789abcdef");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("gsk_…cdef"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("0123456789"), std::string::npos) << "the key is never shown in full";
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kelvo
