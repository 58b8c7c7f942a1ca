#include "kelvo/onboarding/onboarding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/storage/database.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::onboarding {

using core::config::Environment;
using core::config::read_settings_file;
using ::testing::HasSubstr;
namespace {

class OnboardingTest : public ::testing::Test {
 protected:
  Environment env() {
    return [this](const std::string& name) -> std::optional<std::string> {
      if (name == "KELVO_HOME") return home.path().string();
      if (name == "GROQ_API_KEYS") return "env_key_must_not_be_written";
      return std::nullopt;
    };
  }
  std::string file_content() { return testing::read_bytes(home.path() / "config.json"); }
  Json stored_identity() {
    core::storage::Database database(core::storage::database_file(home.path()));
    return core::identity::IdentityStore(database).get_identity();
  }
  // Runs onboarding with `typed` as what the user types, line by line.
  int run(const OnboardingAnswers& answers, const std::string& typed, bool interactive) {
    std::istringstream in(typed);
    out.str("");
    err.str("");
    secret_lines.clear();
    auto read_line = [&](const std::string& prompt, bool secret) -> std::optional<std::string> {
      out << prompt;
      std::string line;
      if (!std::getline(in, line)) return std::nullopt;
      secret_lines.push_back(secret);
      return line;
    };
    return run_onboarding(answers, env(), Console{read_line, out, err, interactive});
  }

  testing::TempDir home;
  std::ostringstream out;
  std::ostringstream err;
  std::vector<bool> secret_lines;  // per line read: was it read without echo
};

TEST_F(OnboardingTest, FlagsAreTrimmedSplitAndShownMasked) {
  OnboardingAnswers answers;
  answers.master_number = "  +92 300 1234567 ";
  answers.groq_keys = {"gsk_first_key_000011, ,gsk_second_key_00002222", "  ", " gsk_third_key_00003333 "};
  answers.tavily_key = "tvly-secret-key-9999";
  answers.groq_model = "   ";  // blank: not given
  answers.bot_name = "Jarvis";
  answers.tone = "Casual";
  ASSERT_EQ(run(answers, "", false), 0) << err.str();
  EXPECT_EQ(stored_identity().dump(),
            R"({"bot_name":"Jarvis","owner":"Boss","tone":"Casual","response_type":"Concise"})");
  const Json file = read_settings_file(home.path() / "config.json");
  EXPECT_EQ(file["MASTER_NUMBER"], "+92 300 1234567");
  EXPECT_EQ(file["GROQ_API_KEYS"], Json({"gsk_first_key_000011", "gsk_second_key_00002222", "gsk_third_key_00003333"}));
  EXPECT_EQ(file["TAVILY_API_KEY"], "tvly-secret-key-9999");
  EXPECT_FALSE(file.contains("GROQ_MODEL")) << "settings nobody gave stay at their defaults";
  const std::string shown = out.str();
  EXPECT_THAT(shown, HasSubstr("gsk_…0011, gsk_…2222, gsk_…3333"));
  EXPECT_THAT(shown, HasSubstr("tvly-…9999"));
  EXPECT_EQ(shown.find("first_key"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("env_key"), std::string::npos) << shown;
  EXPECT_EQ(err.str(), "kelvo onboard: standard input is not a terminal, so nothing is asked; only the flags given are used\n");
}

TEST_F(OnboardingTest, InteractiveAnswersKeepDefaultsOnEnterAndOtherMembers) {
  std::ofstream(home.path() / "config.json")
      << R"({"MASTER_NUMBER": "111", "GROQ_API_KEYS": ["gsk_old_key_00005555"], "SERVER_PORT": 8123})";
  ASSERT_EQ(run({}, "\n\n tvly-new-key-00007777 \nmy-model\n\n\nChief\n\nDetailed\n", true), 0) << err.str();
  const Json file = read_settings_file(home.path() / "config.json");
  EXPECT_EQ(file["MASTER_NUMBER"], "111");
  EXPECT_EQ(file["GROQ_API_KEYS"], Json({"gsk_old_key_00005555"}));
  EXPECT_EQ(file["TAVILY_API_KEY"], "tvly-new-key-00007777");
  EXPECT_EQ(file["GROQ_MODEL"], "my-model");
  EXPECT_EQ(file["SERVER_PORT"], 8123);
  EXPECT_THAT(out.str(), HasSubstr("Groq API keys, comma-separated [gsk_…5555]: "));
  EXPECT_THAT(out.str(), HasSubstr("Tavily API key (web search) [(not set)]: "));
  EXPECT_EQ(out.str().find("gsk_old_key"), std::string::npos);
  EXPECT_THAT(out.str(), HasSubstr("How it should address you [Boss]"));
  EXPECT_EQ(secret_lines, (std::vector<bool>{false, true, true, false, false, false, false, false, false}))
      << "both keys, and only they, are typed without echo";
  EXPECT_EQ(stored_identity().dump(),
            R"({"bot_name":"Kelvo","owner":"Chief","tone":"Professional","response_type":"Detailed"})");
  EXPECT_EQ(err.str(), "");
}

TEST_F(OnboardingTest, EndOfInputHalfWayLeavesTheOldFileIntact) {
  const std::string old = R"({"MASTER_NUMBER": "111"})";
  std::ofstream(home.path() / "config.json") << old;
  EXPECT_EQ(run({}, "222\n\n\n\n\n\nChief\n", true), 1);
  EXPECT_EQ(file_content(), old);
  EXPECT_EQ(stored_identity()["owner"], "Boss");
  EXPECT_EQ(err.str(), "\nOnboarding cancelled; nothing was changed.\n");
}

// Bytes that are not UTF-8, as flags or typed: a setting refuses them before
// anything is read or written; identity text is repaired, and says so.
TEST_F(OnboardingTest, TextThatIsNotUtf8IsRefusedOrRepaired) {
  const std::string old = R"({"MASTER_NUMBER": "111"})";
  std::ofstream(home.path() / "config.json") << old;
  const std::string bad = "+1 \xff 555";
  const struct {
    const char* name;
    OnboardingAnswers answers;
    std::string typed;
    std::string line;
  } refused[] = {
      {"number flag", {.master_number = bad}, "", "kelvo onboard: --master-number is not valid UTF-8"},
      {"key flag", {.groq_keys = {"gsk_good_000000000000", "gsk_\xc3"}}, "", "kelvo onboard: --groq-key is not valid UTF-8"},
      {"model flag", {.groq_model = "\xed\xa0\x80"}, "", "kelvo onboard: --groq-model is not valid UTF-8"},
      {"typed key", {}, "\n" + bad + "\n", "kelvo onboard: the answer to \"Groq API keys, comma-separated\" is not valid UTF-8"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.answers, c.typed, !c.typed.empty()), 2);
    EXPECT_EQ(err.str(), c.line + "\n");
    EXPECT_EQ(file_content(), old);
    if (c.typed.empty()) {
      EXPECT_FALSE(std::filesystem::exists(home.path() / "kelvo.db")) << "a bad flag is refused before anything is made";
    }
  }

  ASSERT_EQ(run({.bot_name = "J\xff" "rvis"}, "", false), 0) << err.str();
  EXPECT_THAT(err.str(), HasSubstr("kelvo onboard: --bot-name is not valid UTF-8; its bad bytes are stored as U+FFFD\n"));
  EXPECT_EQ(stored_identity()["bot_name"], "J\uFFFDrvis");
}

TEST_F(OnboardingTest, BrokenFileIsReportedOnTheErrorStreamNotReplaced) {
  const std::string broken = R"({"MASTER_NUMBER": )";
  std::ofstream(home.path() / "config.json") << broken;
  EXPECT_EQ(run({.master_number = "1"}, "", false), 2);
  EXPECT_THAT(err.str(), HasSubstr("config.json: not valid JSON"));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(file_content(), broken);
}

}  // namespace
}  // namespace kelvo::onboarding
