// `kelvo onboard` at a real (pseudo-)terminal: keys are typed unseen, and
// Ctrl-C while typing leaves the terminal as it found it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/terminal_session.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string BINARY = KELVO_BINARY;
const std::string GROQ_KEY = "gsk_typed_0123456789abcdefQRST";
const std::string TAVILY_KEY = "tvly-typed-0123456789abcdef";

class OnboardTerminal : public ::testing::Test {
 protected:
  std::string command() const { return "exec env KELVO_HOME='" + home.string() + "' " + BINARY + " onboard"; }

  testing::TempDir dir;
  fs::path home = dir.path() / "home";
};

TEST_F(OnboardTerminal, KeysAreTypedWithoutEchoAndShownMasked) {
  const auto result = testing::run_in_terminal(
      command(), {{"Your WhatsApp number (the owner): ", "+1 555 0100\n"},
                  {"Groq API keys, comma-separated [(not set)]: ", GROQ_KEY + "\n"},
                  {"Tavily API key (web search) [(not set)]: ", TAVILY_KEY + "\n"},
                  {"Chat model [", "\n"},
                  {"Speech-to-text model [", "\n"},
                  {"The assistant's name [Kelvo]: ", "\n"},
                  {"How it should address you [Boss]: ", "Chief\n"},
                  {"Its tone", "\n"},
                  {"Its answers", "\n"}});
  ASSERT_EQ(result.exit_code, 0) << result.screen;
  EXPECT_THAT(result.screen, HasSubstr("+1 555 0100")) << "ordinary answers are echoed";
  EXPECT_THAT(result.screen, HasSubstr("Chief"));
  EXPECT_EQ(result.screen.find("0123456789"), std::string::npos) << "a key was shown:\n" << result.screen;
  EXPECT_THAT(result.screen, HasSubstr("gsk_…QRST"));
  EXPECT_THAT(result.screen, HasSubstr("tvly-…cdef"));
  EXPECT_TRUE(result.echo_on);
  EXPECT_THAT(testing::read_bytes(home / "config.json"), HasSubstr(GROQ_KEY));
}

// With standard output redirected, every question is still on the screen,
// and the file gets only the summary.
TEST_F(OnboardTerminal, QuestionsStayOnTheTerminalWhenTheOutputIsRedirected) {
  const fs::path summary = dir.path() / "summary.txt";
  const auto result = testing::run_in_terminal(
      command() + " --groq-key " + GROQ_KEY + " --tavily-key " + TAVILY_KEY + " > '" + summary.string() + "'",
      {{"Kelvo set-up. Press Enter", ""},
       {"Your WhatsApp number (the owner): ", "12\n"},
       {"has only 2 digits", ""},
       {"Your WhatsApp number (the owner): ", "+1 555 0100\n"},
       {"Chat model [", "\n"},
       {"Speech-to-text model [", "\n"},
       {"The assistant's name [Kelvo]: ", "\n"},
       {"How it should address you [Boss]: ", "\n"},
       {"Its tone", "\n"},
       {"Its answers", "\n"}});
  ASSERT_EQ(result.exit_code, 0) << result.screen;
  const std::string written = testing::read_bytes(summary);
  EXPECT_THAT(written, ::testing::StartsWith("Settings written to ")) << written;
  EXPECT_EQ(written.find("Chat model"), std::string::npos) << written;
  EXPECT_EQ(result.screen.find("Settings written to"), std::string::npos) << result.screen;
}

TEST_F(OnboardTerminal, CtrlCWhileTypingAKeyRestoresEchoAndChangesNothing) {
  const auto result = testing::run_in_terminal(
      command(), {{"Your WhatsApp number (the owner): ", "+1 555 0100\n"},
                  {"Groq API keys, comma-separated [(not set)]: ", "gsk_half_typed"},
                  {"", "\x03"}});
  EXPECT_EQ(result.exit_code, 1) << result.screen;
  EXPECT_THAT(result.screen, HasSubstr("Onboarding cancelled; nothing was changed."));
  EXPECT_EQ(result.screen.find("half_typed"), std::string::npos) << result.screen;
  EXPECT_TRUE(result.echo_on) << "the terminal was left without echo";
  EXPECT_FALSE(fs::exists(home / "config.json"));
}

}  // namespace
}  // namespace kelvo
