/*
 * Runs onboarding inside the test process against a temporary home folder and checks what it
 * leaves behind: the settings file, the stored identity, the exit code and the text on each
 * stream. A test builds the answers that flags would give, adds the lines to be typed, and calls
 * the fixture's run(), which empties the captured streams and hands a scripted console to
 * run_onboarding. Files in the home folder survive from one run() to the next within a test, so a
 * later run starts from what an earlier one wrote. The environment is a lambda too, which keeps
 * KELVO_HOME and SERVER_PORT pointed at the fixture's own folder and port.
 */
#include "kelvo/onboarding/onboarding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/storage/database.h"
#include "support/fake_http_server.h"
#include "support/fake_service_status.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::onboarding {

using core::config::Environment;
using core::config::read_settings_file;
using ::testing::HasSubstr;
namespace {

class OnboardingTest : public ::testing::Test {
 protected:
  // The lambda reads port_variable and service_port when it is called, so a test may change them
  // between runs. The GROQ_API_KEYS value is a marker: a key that comes from the environment must
  // turn up neither in the written file nor on the output.
  Environment env() {
    return [this](const std::string& name) -> std::optional<std::string> {
      if (name == "KELVO_HOME") return home.path().string();
      if (name == "GROQ_API_KEYS") return "env_key_must_not_be_written";
      if (name == "SERVER_PORT") return port_variable.value_or(std::to_string(service_port));
      return std::nullopt;
    };
  }
  // Raw bytes rather than parsed JSON, so a test for "unchanged" also fails when the file is
  // merely rewritten in another layout.
  std::string file_content() { return testing::read_bytes(home.path() / "config.json"); }
  // Opens the database anew on each call, so the answer comes from what the run stored on disk and
  // not from an object the run still holds.
  Json stored_identity() {
    core::storage::Database database(core::storage::database_file(home.path()));
    return core::identity::IdentityStore(database).get_identity();
  }
  // Runs onboarding with `typed` as what the user types, line by line.
  int run(const OnboardingAnswers& answers, const std::string& typed, bool interactive) {
    std::istringstream in(typed);
    // Tests compare whole streams, and several call run() more than once, so text left from the
    // previous run would break the comparison.
    out.str("");
    err.str("");
    prompts.str("");
    secret_lines.clear();
    auto read_line = [&](const std::string& prompt, bool secret) -> std::optional<std::string> {
      // The prompt is recorded before the read, so a question that meets the end of input still
      // shows in prompts, while secret_lines grows only for lines really read.
      prompts << prompt;
      std::string line;
      // No value means end of input, which onboarding must tell apart from an empty line: an empty
      // line is Enter and keeps the current value.
      if (!std::getline(in, line)) return std::nullopt;
      secret_lines.push_back(secret);
      return line;
    };
    return run_onboarding(answers, env(), http, Console{read_line, out, err, interactive});
  }

  testing::TempDir home;
  const core::http::HttpClient http;
  int service_port = testing::unused_loopback_port();  // where no kelvo serve answers, unless a test puts one
  std::optional<std::string> port_variable;            // SERVER_PORT as the environment has it, when not that
  std::ostringstream out;
  std::ostringstream err;
  std::ostringstream prompts;      // what the questions showed
  std::vector<bool> secret_lines;  // per line read: was it read without echo
};

// The refusal text that follows the quoted number; the "111" rows expect it in full, the two-digit
// rows only their beginning.
const std::string NUMBER_REFUSED =
    "has only 3 digits; the owner number is your WhatsApp number in full, with its country code (at least 7 "
    "digits), e.g. +92 300 1234567";
// Goes to the error stream, and only when a question is really asked, so the tests that type
// something expect it there ahead of other messages.
const std::string HEADING = "Kelvo set-up. Press Enter to keep the value in brackets.\n";

TEST_F(OnboardingTest, FlagsAreTrimmedSplitAndShownMasked) {
  OnboardingAnswers answers;
  answers.master_number = "  +92 300 1234567 ";
  // Splitting at commas and trimming gives "gsk_first_key_000011", a blank,
  // "gsk_second_key_00002222", another blank from the second flag, and "gsk_third_key_00003333".
  // The blanks are dropped, which leaves three keys in the order given.
  answers.groq_keys = {"gsk_first_key_000011, ,gsk_second_key_00002222", "  ", " gsk_third_key_00003333 "};
  answers.tavily_key = "tvly-secret-key-9999";
  answers.groq_model = "   ";  // blank: not given
  answers.bot_name = "Jarvis";
  answers.tone = "Casual";
  ASSERT_EQ(run(answers, "", false), 0) << err.str();
  // The whole text is compared, so the order of the members counts as well. Owner and response
  // type had no flag and show their defaults, Boss and Concise.
  EXPECT_EQ(stored_identity().dump(),
            R"({"bot_name":"Jarvis","owner":"Boss","tone":"Casual","response_type":"Concise"})");
  const Json file = read_settings_file(home.path() / "config.json");
  EXPECT_EQ(file["MASTER_NUMBER"], "+92 300 1234567");
  EXPECT_EQ(file["GROQ_API_KEYS"], Json({"gsk_first_key_000011", "gsk_second_key_00002222", "gsk_third_key_00003333"}));
  EXPECT_EQ(file["TAVILY_API_KEY"], "tvly-secret-key-9999");
  EXPECT_FALSE(file.contains("GROQ_MODEL")) << "settings nobody gave stay at their defaults";
  const std::string shown = out.str();
  // A key is shown as its prefix and its last four characters: "gsk_first_key_000011" becomes
  // "gsk_…0011". The searches for "first_key" and "env_key" below make sure that no middle part
  // and no key from the environment slips out.
  EXPECT_THAT(shown, HasSubstr("gsk_…0011, gsk_…2222, gsk_…3333"));
  EXPECT_THAT(shown, HasSubstr("tvly-…9999"));
  EXPECT_EQ(shown.find("first_key"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("env_key"), std::string::npos) << shown;
  EXPECT_EQ(err.str(), "kelvo onboard: standard input is not a terminal, so nothing is asked; only the flags given are used\n");
}

TEST_F(OnboardingTest, InteractiveAnswersKeepDefaultsOnEnterAndOtherMembers) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // run() reads the file.
  std::ofstream(home.path() / "config.json")
      << R"({"MASTER_NUMBER": "+44 7700 900111", "GROQ_API_KEYS": ["gsk_old_key_00005555"], "SERVER_PORT": 8123})";
  // Nine lines for nine questions, in this order: number, Groq keys, Tavily key, Groq model,
  // Whisper model, bot name, owner, tone, response type. Enter answers the first two, the Whisper
  // model, the bot name and the tone. An extra or missing line would shift the later answers to
  // the wrong question.
  ASSERT_EQ(run({}, "\n\n tvly-new-key-00007777 \nmy-model\n\n\nChief\n\nDetailed\n", true), 0) << err.str();
  const Json file = read_settings_file(home.path() / "config.json");
  EXPECT_EQ(file["MASTER_NUMBER"], "+44 7700 900111");
  EXPECT_EQ(file["GROQ_API_KEYS"], Json({"gsk_old_key_00005555"}));
  EXPECT_EQ(file["TAVILY_API_KEY"], "tvly-new-key-00007777");
  EXPECT_EQ(file["GROQ_MODEL"], "my-model");
  // No question covers SERVER_PORT, so this shows that members onboarding does not ask about
  // survive the rewrite.
  EXPECT_EQ(file["SERVER_PORT"], 8123);
  EXPECT_THAT(prompts.str(), HasSubstr("Groq API keys, comma-separated [gsk_…5555]: "));
  EXPECT_THAT(prompts.str(), HasSubstr("Tavily API key (web search) [(not set)]: "));
  EXPECT_EQ(prompts.str().find("gsk_old_key"), std::string::npos);
  EXPECT_THAT(prompts.str(), HasSubstr("How it should address you [Boss]"));
  EXPECT_THAT(out.str(), ::testing::StartsWith("Settings written to ")) << "the questions are not on the output";
  EXPECT_EQ(secret_lines, (std::vector<bool>{false, true, true, false, false, false, false, false, false}))
      << "both keys, and only they, are typed without echo";
  EXPECT_EQ(stored_identity().dump(),
            R"({"bot_name":"Kelvo","owner":"Chief","tone":"Professional","response_type":"Detailed"})");
  EXPECT_EQ(err.str(), HEADING);
}

TEST_F(OnboardingTest, EndOfInputHalfWayLeavesTheOldFileIntact) {
  const std::string old = R"({"MASTER_NUMBER": "+44 7700 900111"})";
  std::ofstream(home.path() / "config.json") << old;
  // Seven lines are typed, so "Chief" answers the owner question and the input ends at the tone.
  // The new number was accepted by then, yet neither it nor the owner may be stored: nothing is
  // written until the last question has its answer.
  EXPECT_EQ(run({}, "+44 7700 900222\n\n\n\n\n\nChief\n", true), 1);
  EXPECT_EQ(file_content(), old);
  EXPECT_EQ(stored_identity()["owner"], "Boss");
  EXPECT_EQ(err.str(), HEADING + "\nOnboarding cancelled; nothing was changed.\n");
}

// Bytes that are not UTF-8, as flags or typed: a setting refuses them before
// anything is read or written; identity text is repaired, and says so.
TEST_F(OnboardingTest, TextThatIsNotUtf8IsRefusedOrRepaired) {
  const std::string old = R"({"MASTER_NUMBER": "+44 7700 900111"})";
  std::ofstream(home.path() / "config.json") << old;
  const std::string bad = "+1 \xff 555";
  // The bad bytes differ in kind: 0xFF never occurs in UTF-8, 0xC3 opens a two-byte sequence that
  // is cut off, and ED A0 80 would encode a surrogate. In the typed row the first newline keeps
  // the number from the file, so the bad text lands on the key question.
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
    // A row with typed text runs as interactive, the flag rows do not; that is also why the
    // heading is expected for the typed row alone.
    EXPECT_EQ(run(c.answers, c.typed, !c.typed.empty()), 2);
    EXPECT_EQ(err.str(), (c.typed.empty() ? "" : HEADING) + c.line + "\n");
    EXPECT_EQ(file_content(), old);
    if (c.typed.empty()) {
      EXPECT_FALSE(std::filesystem::exists(home.path() / "kelvo.db")) << "a bad flag is refused before anything is made";
    }
  }

  ASSERT_EQ(run({.bot_name = "J\xff" "rvis"}, "", false), 0) << err.str();
  EXPECT_THAT(err.str(), HasSubstr("kelvo onboard: --bot-name is not valid UTF-8; its bad bytes are stored as U+FFFD\n"));
  // One bad byte becomes one U+FFFD and the letters around it stay. The exit code is still 0,
  // unlike for a setting.
  EXPECT_EQ(stored_identity()["bot_name"], "J\uFFFDrvis");
}

TEST_F(OnboardingTest, BrokenFileIsReportedOnTheErrorStreamNotReplaced) {
  const std::string broken = R"({"MASTER_NUMBER": )";
  std::ofstream(home.path() / "config.json") << broken;
  // The flag itself is valid, so the exit code 2 comes from the JSON that breaks off in the file.
  // Overwriting it would lose whatever the user had there.
  EXPECT_EQ(run({.master_number = "+44 7700 900111"}, "", false), 2);
  EXPECT_THAT(err.str(), HasSubstr("config.json: not valid JSON"));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(file_content(), broken);
}

// The owner number typed: asked again, with the reason, until it has the
// digits of a whole number; Enter keeps the current one only when it has them.
TEST_F(OnboardingTest, AnOwnerNumberWithoutTheDigitsOfOneIsAskedAgain) {
  const struct {
    const char* name;
    std::optional<std::string> current;  // MASTER_NUMBER in the file
    std::string typed;                   // the number's answers (then Enter for every other question when stored)
    std::optional<std::string> stored;   // nothing: the run was cancelled
    std::vector<std::string> refusals;   // what each refusal said after "kelvo onboard: "
  } rows[] = {
      {"a whole number", std::nullopt, "+92 300 1234567\n", "+92 300 1234567", {}},
      {"seven digits are enough", std::nullopt, "1234567\n", "1234567", {}},
      {"Enter keeps a sound number", "+44 7700 900111", "\n", "+44 7700 900111", {}},
      {"empty, then words, then short, then whole", std::nullopt, "\nmy number\n111\n+92 300 1234567\n",
       "+92 300 1234567",
       {"an empty number holds no digit; ", "\"my number\" holds no digit; ", "\"111\" " + NUMBER_REFUSED}},
      {"Enter on a short number in the file", "111", "\n+92 300 1234567\n", "+92 300 1234567",
       {"\"111\" " + NUMBER_REFUSED}},
      {"control characters are not echoed back", std::nullopt, "\x1b[H12\n+92 300 1234567\n", "+92 300 1234567",
       {"\"\uFFFD[H12\" has only 2 digits; "}},
      {"end of input while asked again", std::nullopt, "12\n", std::nullopt, {"\"12\" has only 2 digits; "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = row.current ? Json{{"MASTER_NUMBER", *row.current}}.dump() : "{}";
    // Written anew for each row, because a row that succeeds leaves its number in the file and the
    // next one would offer it as the current value.
    testing::write_bytes(home.path() / "config.json", before);
    // Eight newlines answer the eight questions after the number with Enter. A row that expects a
    // cancelled run gets none, so its input ends while the number is asked again.
    const int code = run({}, row.stored ? row.typed + std::string(8, '\n') : row.typed, true);
    std::vector<std::string> refusals;
    std::istringstream said(err.str());
    for (std::string line; std::getline(said, line);) {
      // The prefix "kelvo onboard: " is 15 characters long. Lines without it, such as the heading,
      // are not refusals and are skipped.
      if (line.starts_with("kelvo onboard: ")) refusals.push_back(line.substr(15));
    }
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(refusals.size(), row.refusals.size()) << err.str();
    for (size_t i = 0; i < refusals.size(); ++i) EXPECT_THAT(refusals[i], ::testing::StartsWith(row.refusals[i]));
    if (row.stored) {
      EXPECT_EQ(code, 0) << err.str();
      EXPECT_EQ(read_settings_file(home.path() / "config.json")["MASTER_NUMBER"], *row.stored);
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(file_content(), before);
    }
  }
}

// Flags for every question: nothing is asked, and nothing is said about asking.
TEST_F(OnboardingTest, FlagsForEveryQuestionAskNothing) {
  const OnboardingAnswers every = {.master_number = "+92 300 1234567",
                                   .groq_keys = {"gsk_first_key_000011"},
                                   .tavily_key = "tvly-secret-key-9999",
                                   .groq_model = "m",
                                   .whisper_model = "w",
                                   .bot_name = "Jarvis",
                                   .owner = "Chief",
                                   .tone = "Casual",
                                   .response_type = "Detailed"};
  // The silent error stream matters most for the second pass: the notice that standard input is
  // not a terminal appears only when some question is left without a flag.
  for (const bool interactive : {true, false}) {
    ASSERT_EQ(run(every, "", interactive), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(prompts.str(), "");
    EXPECT_TRUE(secret_lines.empty());
  }
  EXPECT_EQ(read_settings_file(home.path() / "config.json")["GROQ_MODEL"], "m");
}

// A running service keeps its settings until it is restarted: said once the new ones are written.
TEST_F(OnboardingTest, ARunningServiceIsToldToBeRestarted) {
  testing::FakeHttpServer service;
  auto serve_status = [&service](const std::string& kelvo_home) {
    testing::answer_service_status(service, "447700900111", kelvo_home);
  };
  service_port = service.port();  // answering on SERVER_PORT alone, it is not this home's service
  serve_status(home.path().string());
  ASSERT_EQ(run({.master_number = "+92 300 1234567"}, "", false), 0) << err.str();
  EXPECT_EQ(out.str().find("kelvo serve (PID"), std::string::npos) << out.str();

  // The folder that holds the socket has to exist before the fake service can listen there.
  ASSERT_TRUE(core::local::prepare_run_folder(home.path()).ok());
  service.serve_on_socket(core::local::service_socket(home.path()));
  const std::string serving = "kelvo serve (PID 4242) on " + core::local::service_socket(home.path()).string();
  // The same folder in another spelling. It must still count as this home, so a plain comparison
  // of the two strings would not do.
  serve_status(home.path().string() + "/.");
  ASSERT_EQ(run({.master_number = "+92 300 1234567"}, "", false), 0) << err.str();
  EXPECT_THAT(out.str(), ::testing::EndsWith(serving +
                                             " is running with the settings it read when it started: restart it "
                                             "(Ctrl-C in its terminal, then \"kelvo serve\") to use these.\n"));

  port_variable = "eighty";  // kelvo serve's to refuse; the socket's service is asked all the same
  ASSERT_EQ(run({.master_number = "+92 300 1234567"}, "", false), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr(serving + " is running"));
  port_variable.reset();

  // The service on this home's socket now reports a different home. A restart would not make it
  // read the new settings, so the advice changes from restarting to stopping it.
  serve_status("/elsewhere/.kelvo");
  ASSERT_EQ(run({.master_number = "+92 300 1234567"}, "", false), 0) << err.str();
  EXPECT_THAT(out.str(), ::testing::EndsWith(serving +
                                             " uses another KELVO_HOME (/elsewhere/.kelvo), so it never reads these "
                                             "settings; stop it.\n"));

  service.reply("GET", "/internal/status", 404, "Not Found", "text/plain");  // something else on the socket
  ASSERT_EQ(run({.master_number = "+92 300 1234567"}, "", false), 0) << err.str();
  EXPECT_EQ(out.str().find("restart"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kelvo::onboarding
