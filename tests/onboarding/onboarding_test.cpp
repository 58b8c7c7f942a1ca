#include "kelvo/onboarding/onboarding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/storage/database.h"
#include "support/temp_dir.h"

namespace kelvo::onboarding {

using core::config::Environment;
using core::config::read_settings_file;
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
  std::string file_content() {
    std::ifstream in(home.path() / "config.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Json stored_identity() {
    core::storage::Database database(core::storage::database_file(home.path()));
    return core::identity::IdentityStore(database).get_identity();
  }
  int run(const OnboardingAnswers& answers, const std::string& typed, bool interactive) {
    std::istringstream in(typed);
    output.str("");
    return run_onboarding(answers, env(), in, output, interactive);
  }

  testing::TempDir home;
  std::ostringstream output;
};

TEST_F(OnboardingTest, FlagsWriteTheFileAndShowKeysMasked) {
  OnboardingAnswers answers;
  answers.master_number = "+92 300 1234567";
  answers.groq_keys = {"gsk_first_key_000011", "gsk_second_key_00002222"};
  answers.tavily_key = "tvly-secret-key-9999";
  answers.bot_name = "Jarvis";
  answers.tone = "Casual";
  ASSERT_EQ(run(answers, "", false), 0) << output.str();
  EXPECT_EQ(stored_identity().dump(),
            R"({"bot_name":"Jarvis","owner":"Boss","tone":"Casual","response_type":"Concise"})");
  const Json file = read_settings_file(home.path() / "config.json");
  EXPECT_EQ(file["MASTER_NUMBER"], "+92 300 1234567");
  EXPECT_EQ(file["GROQ_API_KEYS"], Json({"gsk_first_key_000011", "gsk_second_key_00002222"}));
  EXPECT_EQ(file["TAVILY_API_KEY"], "tvly-secret-key-9999");
  EXPECT_FALSE(file.contains("GROQ_MODEL")) << "settings nobody gave stay at their defaults";
  const std::string shown = output.str();
  EXPECT_NE(shown.find("gsk_…0011, gsk_…2222"), std::string::npos) << shown;
  EXPECT_NE(shown.find("tvly-…9999"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("first_key"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("env_key"), std::string::npos) << shown;
}

TEST_F(OnboardingTest, InteractiveAnswersKeepDefaultsOnEnterAndOtherMembers) {
  std::ofstream(home.path() / "config.json")
      << R"({"MASTER_NUMBER": "111", "GROQ_API_KEYS": ["gsk_old_key_00005555"], "SERVER_PORT": 8123})";
  ASSERT_EQ(run({}, "\n\n tvly-new-key-00007777 \nmy-model\n\n\nChief\n\nDetailed\n", true), 0) << output.str();
  const Json file = read_settings_file(home.path() / "config.json");
  EXPECT_EQ(file["MASTER_NUMBER"], "111");
  EXPECT_EQ(file["GROQ_API_KEYS"], Json({"gsk_old_key_00005555"}));
  EXPECT_EQ(file["TAVILY_API_KEY"], "tvly-new-key-00007777");
  EXPECT_EQ(file["GROQ_MODEL"], "my-model");
  EXPECT_EQ(file["SERVER_PORT"], 8123);
  EXPECT_NE(output.str().find("[gsk_…5555]"), std::string::npos) << "the current key is offered masked";
  EXPECT_EQ(output.str().find("gsk_old_key"), std::string::npos);
  EXPECT_NE(output.str().find("How it should address you [Boss]"), std::string::npos);
  EXPECT_EQ(stored_identity().dump(),
            R"({"bot_name":"Kelvo","owner":"Chief","tone":"Professional","response_type":"Detailed"})");
}

TEST_F(OnboardingTest, EndOfInputHalfWayLeavesTheOldFileIntact) {
  const std::string old = R"({"MASTER_NUMBER": "111"})";
  std::ofstream(home.path() / "config.json") << old;
  EXPECT_EQ(run({}, "222\n\n\n\n\n\nChief\n", true), 1);
  EXPECT_EQ(file_content(), old);
  EXPECT_EQ(stored_identity()["owner"], "Boss");
}

TEST_F(OnboardingTest, BrokenFileIsReportedNotReplaced) {
  const std::string broken = R"({"MASTER_NUMBER": )";
  std::ofstream(home.path() / "config.json") << broken;
  OnboardingAnswers answers;
  answers.master_number = "1";
  EXPECT_EQ(run(answers, "", false), 2);
  EXPECT_NE(output.str().find("config.json: not valid JSON"), std::string::npos);
  EXPECT_EQ(file_content(), broken);
}

}  // namespace
}  // namespace kelvo::onboarding
