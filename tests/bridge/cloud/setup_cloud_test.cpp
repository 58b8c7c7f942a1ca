// `kelvo bridge setup-cloud` and the settings it writes: flags and
// questions, the generated verify token, what is masked, the environment
// over the file, and the refusals.
#include "kelvo/bridge/cloud/setup_cloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/bridge/cloud/cloud_settings.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
namespace f = fixtures;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the set-up against a temporary home, a made-up environment and typed input. What a run
// leaves behind can be checked in four places: the exit code, the two streams, the list of prompts
// and the file on disk.
class SetupCloudTest : public ::testing::Test {
 protected:
  // Looks the names up at the time of the call, so a test may fill variables at any point before a
  // run. KELVO_HOME cannot be overridden there: it is answered first.
  core::config::Environment env() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      if (name == "KELVO_HOME") return home.path().string();
      const auto found = variables.find(name);
      if (found != variables.end()) return found->second;
      return std::nullopt;
    };
  }
  // Runs the set-up with `typed` as what the user types, line by line.
  int run(const SetupCloudAnswers& answers, const std::string& typed = "", bool interactive = false) {
    std::istringstream in(typed);
    // Streams and prompts describe the latest run only, so a test with several runs can say of the
    // second that something is no longer shown.
    out.str("");
    err.str("");
    prompts.clear();
    // Notes each prompt together with whether the input should be hidden, then takes the next
    // typed line. When the lines run out it returns nullopt, which the set-up treats as a
    // cancellation, while an empty line is Enter.
    auto read_line = [&](const std::string& prompt, bool secret) -> std::optional<std::string> {
      prompts.push_back({prompt, secret});
      std::string line;
      if (!std::getline(in, line)) return std::nullopt;
      return line;
    };
    return run_setup_cloud(answers, env(), onboarding::Console{read_line, out, err, interactive});
  }
  Json stored() const { return Json::parse(testing::read_bytes(cloud_settings_file(home.path()))); }
  // The three values the set-up cannot make up itself. The verify token is left out on purpose, as
  // it is generated when none is given.
  SetupCloudAnswers full() const {
    return {.phone_number_id = f::PHONE_NUMBER_ID, .access_token = f::ACCESS_TOKEN, .app_secret = f::APP_SECRET};
  }

  testing::TempDir home;
  std::map<std::string, std::string> variables;
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::pair<std::string, bool>> prompts;  // what was asked, and whether without echo
};

TEST_F(SetupCloudTest, FlagsAloneWriteThePrivateFileAndAVerifyTokenIsGeneratedAndShownOnce) {
  ASSERT_EQ(run(full()), 0) << err.str();
  const fs::path file = cloud_settings_file(home.path());
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(testing::mode_of(home.path() / "bridge"), 0700u);
  const Json written = stored();
  EXPECT_EQ(written["WHATSAPP_PHONE_NUMBER_ID"], f::PHONE_NUMBER_ID);
  EXPECT_EQ(written["WHATSAPP_ACCESS_TOKEN"], f::ACCESS_TOKEN);
  const std::string token = written["WHATSAPP_VERIFY_TOKEN"];
  // The token is written with two characters for each random byte.
  EXPECT_EQ(token.size(), 2 * VERIFY_TOKEN_BYTES);
  // The only time the generated token is printed in full. The user has to copy it into the app
  // dashboard, and later runs show it masked.
  EXPECT_THAT(out.str(), HasSubstr("Verify token:     " + token + "  (generated now and shown this once"));
  EXPECT_THAT(out.str(), HasSubstr("Template:         none (messages outside the 24-hour window are not sent)"));
  EXPECT_THAT(out.str(), HasSubstr("Webhook:          http://127.0.0.1:8443/webhook"));
  // Without a terminal the set-up asks nothing and says so; what the flags leave open is taken
  // from defaults or generated.
  EXPECT_THAT(err.str(), HasSubstr("standard input is not a terminal, so nothing is asked"));

  // Run again: the token is kept, and from now on shown masked like the others.
  ASSERT_EQ(run({.template_name = "kelvo_reminder", .template_language = "en_GB"}), 0) << err.str();
  // This run gave only a template, so the other values come from the file. A new token here would
  // break the webhook already set up with the old one.
  EXPECT_EQ(stored()["WHATSAPP_VERIFY_TOKEN"], token);
  EXPECT_THAT(out.str(), Not(HasSubstr(token)));
  EXPECT_THAT(out.str(), HasSubstr("Template:         kelvo_reminder (en_GB)"));
  // The word none is not stored as a name but takes the template out of the file, which is how a
  // flag can undo an earlier choice.
  ASSERT_EQ(run({.template_name = "none"}), 0) << err.str();
  EXPECT_FALSE(stored().contains("WHATSAPP_TEMPLATE_NAME"));
  for (const std::string secret : {f::ACCESS_TOKEN, f::APP_SECRET}) EXPECT_THAT(out.str() + err.str(), Not(HasSubstr(secret)));
}

TEST_F(SetupCloudTest, QuestionsOfferTheStoredValuesSecretsMaskedAndTypedWithoutEcho) {
  // The seven lines answer phone number id, access token, app secret, verify token, Graph API
  // version, template name and template language, in that order. The empty ones accept the default
  // for the version and the language.
  ASSERT_EQ(run({}, "106540352242922\nEAAGfirsttoken000000000000001\nfirst-app-secret-0001\nmy-own-verify-token\n\nkelvo_reminder\n\n", true), 0)
      << err.str();
  std::vector<bool> secret;
  for (const auto& [prompt, hidden] : prompts) secret.push_back(hidden);
  // One flag for each question: the three secrets and tokens in places two to four are typed
  // hidden, the rest visibly.
  EXPECT_EQ(secret, (std::vector<bool>{false, true, true, true, false, false, false}));
  EXPECT_THAT(prompts[4].first, HasSubstr("Graph API version [v23.0]"));
  EXPECT_THAT(prompts[6].first, HasSubstr("The template's language [en_US]"));
  EXPECT_EQ(stored()["WHATSAPP_VERIFY_TOKEN"], "my-own-verify-token");
  EXPECT_FALSE(stored().contains("WHATSAPP_GRAPH_VERSION"));  // Enter on a default stores nothing

  // Enter keeps every stored value; the secrets are offered masked.
  ASSERT_EQ(run({}, "\n\n\n\n\n\n\n", true), 0) << err.str();
  // A stored secret is offered as its last four characters. Both typed secrets end in 0001, so the
  // two prompts show the same hint.
  EXPECT_THAT(prompts[1].first, HasSubstr("[…0001]"));
  EXPECT_THAT(prompts[2].first, HasSubstr("[…0001]"));
  EXPECT_EQ(stored()["WHATSAPP_ACCESS_TOKEN"], "EAAGfirsttoken000000000000001");
  for (const auto& [prompt, hidden] : prompts) EXPECT_THAT(prompt, Not(HasSubstr("EAAGfirsttoken")));
}

// A mistyped answer is said and asked again; the answers typed before it are
// kept, and the summary ends with the steps in the README's order.
TEST_F(SetupCloudTest, ABadTypedAnswerIsAskedAgainKeepingWhatWasTyped) {
  // Line by line: a bad phone number id and its correction, the access token, the app secret,
  // Enter for a generated verify token, two bad versions and the good v24.0, then Enter for no
  // template.
  ASSERT_EQ(run({}, "10654abc\n106540352242922\nEAAGfirsttoken000000000000001\nfirst-app-secret-0001\n\n23\nv23\nv24.0\n\n",
                true),
            0)
      << err.str();
  std::vector<std::string> asked;
  // The first word of a prompt is enough to tell the questions apart and keeps the expected list
  // short.
  for (const auto& [prompt, hidden] : prompts) asked.push_back(prompt.substr(0, prompt.find(' ')));
  // Only the refused question comes back: Phone twice and Graph three times, while the questions
  // between them appear once. With no template named, its language is not asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"Phone", "Phone", "Access", "App", "Verify", "Graph", "Graph", "Graph",
                                             "Template"}));
  EXPECT_THAT(err.str(), HasSubstr("kelvo bridge setup-cloud: the answer to \"Phone number id (WhatsApp > API Setup in "
                                   "the app dashboard)\" must be the digits of the phone number id"));
  EXPECT_THAT(err.str(), HasSubstr("the answer to \"Graph API version\" must be a Graph API version such as v23.0"));
  const Json written = stored();
  EXPECT_EQ(written["WHATSAPP_PHONE_NUMBER_ID"], "106540352242922");
  EXPECT_EQ(written["WHATSAPP_ACCESS_TOKEN"], "EAAGfirsttoken000000000000001");
  EXPECT_EQ(written["WHATSAPP_APP_SECRET"], "first-app-secret-0001");
  EXPECT_EQ(written["WHATSAPP_GRAPH_VERSION"], "v24.0");

  const std::string summary = out.str();
  const size_t start = summary.find("1. Start the service");
  const size_t webhook = summary.find("2. In the app dashboard, WhatsApp > Configuration > Webhook");
  ASSERT_NE(start, std::string::npos) << summary;
  ASSERT_NE(webhook, std::string::npos) << summary;
  EXPECT_LT(start, webhook) << "the bridge must run when Meta verifies the webhook";
  // Searching from the webhook step, the first line break must be the last character of the
  // summary. If the step starts at 200 in a text of 300 characters, the break has to be found at
  // 99.
  EXPECT_EQ(summary.substr(webhook).find('\n'), summary.size() - webhook - 1) << "the webhook step is the last line";
}

TEST_F(SetupCloudTest, EndOfInputChangesNothing) {
  ASSERT_EQ(run(full()), 0);
  const std::string before = testing::read_bytes(cloud_settings_file(home.path()));
  // The first question gets a valid answer and the input then ends at the second. The 999 must not
  // be stored, as values are written only once all questions are answered.
  EXPECT_EQ(run({}, "999\n", true), 1);
  EXPECT_THAT(err.str(), HasSubstr("Set-up cancelled; nothing was changed."));
  EXPECT_EQ(testing::read_bytes(cloud_settings_file(home.path())), before);
}

TEST_F(SetupCloudTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    SetupCloudAnswers answers;
    const char* said;
  };
  // The first six rows hold a malformed value, which is named by its flag; the last two lack a
  // needed value, which is named by its variable. The line break matters because the token is sent
  // in an HTTP header, where it would begin a new header line.
  const Case cases[] = {
      {"a phone number id with letters", {.phone_number_id = "10654abc"}, "--phone-number-id must be the digits"},
      {"a token with a line break", {.access_token = "EAAG\r\nX-Evil: 1"}, "--access-token must be printable ASCII"},
      {"a version that is not one", {.graph_version = "latest"}, "--graph-version must be a Graph API version"},
      {"a template name with blanks", {.template_name = "Kelvo Reminder"}, "--template-name must be a template's name"},
      {"a base address that is not http", {.graph_base_url = "ftp://graph"}, "--graph-base-url must be an http"},
      {"text that is not UTF-8", {.app_secret = "\xff\xfe"}, "--app-secret is not valid UTF-8"},
      {"no phone number id at all", {.access_token = f::ACCESS_TOKEN, .app_secret = f::APP_SECRET},
       "WHATSAPP_PHONE_NUMBER_ID is needed: give --phone-number-id (or set it in the environment)"},
      {"no app secret at all", {.phone_number_id = "1", .access_token = f::ACCESS_TOKEN},
       "WHATSAPP_APP_SECRET is needed"},
  };
  for (const auto& c : cases) {
    // Bad input ends with 2, while a cancelled set-up and a home that is linked already end with
    // 1, so a script can tell them apart.
    EXPECT_EQ(run(c.answers), 2) << c.what;
    EXPECT_THAT(err.str(), HasSubstr(c.said)) << c.what;
    // The home starts without a settings file and no row may create one, not even with the values
    // that were good.
    EXPECT_FALSE(fs::exists(cloud_settings_file(home.path()))) << c.what;
  }
}

TEST_F(SetupCloudTest, AValueTheEnvironmentGivesIsUsedButNotStored) {
  variables["WHATSAPP_ACCESS_TOKEN"] = "EAAGfromtheenvironment00000000";
  // The access token is missing from the flags, but the environment supplies it, so the set-up
  // does not complain.
  ASSERT_EQ(run({.phone_number_id = "1", .app_secret = f::APP_SECRET}), 0) << err.str();
  // Keeping it out of the file means that a later change in the environment takes effect and the
  // secret is not copied to disk.
  EXPECT_FALSE(stored().contains("WHATSAPP_ACCESS_TOKEN"));
  const CloudSettings read = read_cloud_settings(home.path(), env());
  EXPECT_EQ(read.WHATSAPP_ACCESS_TOKEN, "EAAGfromtheenvironment00000000");
  // Flags, environment and the generated verify token together cover all that is needed.
  EXPECT_TRUE(read.missing().empty());
}

TEST_F(SetupCloudTest, AHomeLinkedByTheLinkedDeviceRouteIsRefused) {
  fs::create_directories(home.path() / "bridge" / "session");
  // The presence of this file marks the home as linked by the other route. The set-up stops before
  // writing, so a home does not end up with the state of both routes.
  testing::write_bytes(home.path() / "bridge" / "session" / "creds.json", "{}");
  EXPECT_EQ(run(full()), 1);
  EXPECT_THAT(err.str(), HasSubstr("run `kelvo bridge logout` first to use the Cloud API instead"));
  EXPECT_FALSE(fs::exists(cloud_settings_file(home.path())));
}

TEST(CloudSettings, TheEnvironmentOverTheFileAndEveryValueChecked) {
  testing::TempDir home;
  std::map<std::string, std::string> variables{{"KELVO_HOME", home.path().string()}};
  // Captures the map by reference, so the values changed between the reads below are seen without
  // building a new function.
  const core::config::Environment env = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional(found->second);
  };
  // The port is stored as a number and one key is unknown. Reading must accept the first and pass
  // over the second without an error.
  ASSERT_TRUE(write_cloud_settings(home.path(), Json{{"WHATSAPP_PHONE_NUMBER_ID", "111"}, {"WHATSAPP_WEBHOOK_PORT", 9443},
                                                     {"SOMETHING_ELSE", true}}).ok());
  // The blanks around the value are trimmed, and the result wins over the 111 in the file. The
  // port given as text is turned into a number and wins over 9443 in the same way.
  variables["WHATSAPP_PHONE_NUMBER_ID"] = " 222 ";
  variables["WHATSAPP_WEBHOOK_PORT"] = "10443";
  CloudSettings read = read_cloud_settings(home.path(), env);
  EXPECT_EQ(read.WHATSAPP_PHONE_NUMBER_ID, "222");
  EXPECT_EQ(read.WHATSAPP_WEBHOOK_PORT, 10443);
  EXPECT_EQ(read.WHATSAPP_GRAPH_BASE_URL, "https://graph.facebook.com");
  // The phone number id was found, so it is not listed; the names come in a fixed order that the
  // test relies on.
  EXPECT_EQ(read.missing(), (std::vector<std::string>{"WHATSAPP_ACCESS_TOKEN", "WHATSAPP_APP_SECRET", "WHATSAPP_VERIFY_TOKEN"}));

  struct Case {
    const char* variable;
    const char* value;
    const char* said;
  };
  for (const auto& c : {Case{"WHATSAPP_WEBHOOK_PORT", "0", "environment variable WHATSAPP_WEBHOOK_PORT: must be an integer from 1 to 65535"},
                        Case{"WHATSAPP_WEBHOOK_PORT", "http", "must be an integer from 1 to 65535, got \"http\""},
                        Case{"WHATSAPP_GRAPH_VERSION", "v23", "environment variable WHATSAPP_GRAPH_VERSION: must be a Graph API version"},
                        Case{"WHATSAPP_ACCESS_TOKEN", "has blanks", "WHATSAPP_ACCESS_TOKEN: must be printable ASCII"}}) {
    // The copy is put back after each case, so only one variable is wrong at a time and the error
    // can be traced to it.
    std::map<std::string, std::string> saved = variables;
    variables[c.variable] = c.value;
    try {
      read_cloud_settings(home.path(), env);
      ADD_FAILURE() << c.variable << "=" << c.value << " was taken";
    } catch (const core::config::SettingsError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.said));
      // The message for a bad port quotes the value, as with http above, but the one for a bad
      // access token must not, since it is a secret even when mistyped.
      EXPECT_THAT(e.what(), Not(HasSubstr("has blanks")));
    }
    variables = saved;
  }
  // Writing does not check the values; the number in place of a text is only refused when the
  // settings are read, which also covers a file edited by hand.
  ASSERT_TRUE(write_cloud_settings(home.path(), Json{{"WHATSAPP_APP_SECRET", 12345}}).ok());
  EXPECT_THROW(read_cloud_settings(home.path(), env), core::config::SettingsError);
}

}  // namespace
}  // namespace kelvo::bridge::cloud
