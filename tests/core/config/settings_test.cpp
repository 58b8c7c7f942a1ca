/*
 * Checks how settings are put together from the environment, config.json and built-in defaults,
 * and how bad input is reported. The fixture supplies a temporary home and a fake environment, so
 * the variables of the machine running the tests are not consulted through it. A test fills the
 * file, the variable map or both, then calls read_settings and compares the result or the error
 * text. Errors from the file start with its path and those from the environment with the
 * variable's name. Both kinds arrive as a SettingsError.
 */
#include "kelvo/core/config/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::core::config {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // The returned function looks into vars at the time of each call, so changes a test makes to the
  // map later are seen. KELVO_HOME is answered before the map is searched, so an entry of that
  // name in vars has no effect.
  Environment env() {
    return [this](const std::string& name) -> std::optional<std::string> {
      if (name == "KELVO_HOME") return home.path().string();
      const auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  }
  // The stream is a temporary that is closed at the end of the statement, so the content is on
  // disk before a read follows. Earlier content is truncated.
  void write_file(const std::string& content) { std::ofstream(home.path() / "config.json") << content; }
  std::string file_content() { return testing::read_bytes(home.path() / "config.json"); }
  // Writes the content, reads the settings and returns the error text, or "no error" if reading
  // succeeds. On an error it also compares the file with what was written.
  std::string error_of(const std::string& content) {
    write_file(content);
    try {
      read_settings(env());
    } catch (const SettingsError& e) {
      EXPECT_EQ(file_content(), content) << "a broken file must never be rewritten";
      return e.what();
    }
    return "no error";
  }

  testing::TempDir home;
  std::map<std::string, std::string> vars;
};

TEST_F(SettingsTest, DefaultsWithoutAFile) {
  const Settings s = read_settings(env());
  EXPECT_EQ(s.MASTER_NUMBER, "");
  EXPECT_TRUE(s.GROQ_API_KEYS.empty());
  EXPECT_EQ(s.GROQ_MODEL, "llama-3.3-70b-versatile");
  EXPECT_EQ(s.WHISPER_MODEL, "whisper-large-v3-turbo");
  EXPECT_EQ(s.VISION_MODEL, "meta-llama/llama-4-scout-17b-16e-instruct");
  EXPECT_EQ(s.GROQ_BASE_URL, "https://api.groq.com/openai/v1");
  EXPECT_EQ(s.TAVILY_BASE_URL, "https://api.tavily.com");
  EXPECT_EQ(s.SERVER_HOST, "127.0.0.1");
  EXPECT_EQ(s.SERVER_PORT, 8000);
  EXPECT_EQ(s.LOG_LEVEL, logging::Level::Info);
  EXPECT_EQ(s.HISTORY_LIMIT, 20);
  // No particular zone is expected here, only that the setting is not left empty when nothing
  // provides one.
  EXPECT_FALSE(s.TIMEZONE.empty());
  EXPECT_EQ(s.LOCAL_AUTH, "auto");
  EXPECT_EQ(s.QUIET_WARNING_DAYS, 7);
  EXPECT_EQ(s.KELVO_HOME, home.path());
}

TEST_F(SettingsTest, EnvironmentOverridesFileOverridesDefaults) {
  write_file(R"({"MASTER_NUMBER": "+1 555", "GROQ_API_KEYS": ["f1", "f2"], "SERVER_PORT": 9000,
                 "GROQ_MODEL": "file-model", "VISION_MODEL": "file-vision", "TIMEZONE": "Asia/Karachi",
                 "SOMETHING_ELSE": 1, "LOCAL_AUTH": "off", "QUIET_WARNING_DAYS": 0})");
  // The key list from the environment replaces the file's list and is not merged with it: " e1,
  // ,e2 " is split at commas, trimmed and stripped of its blank item, leaving e1 and e2. The level
  // is accepted in lower case.
  vars = {{"GROQ_API_KEYS", " e1, ,e2 "}, {"SERVER_PORT", "9100"}, {"LOG_LEVEL", "debug"}, {"VISION_MODEL", "env-vision"},
          {"LOCAL_AUTH", "required"}};
  const Settings s = read_settings(env());
  EXPECT_EQ(s.MASTER_NUMBER, "+1 555");
  EXPECT_EQ(s.GROQ_API_KEYS, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(s.SERVER_PORT, 9100);
  EXPECT_EQ(s.GROQ_MODEL, "file-model");
  EXPECT_EQ(s.VISION_MODEL, "env-vision");
  EXPECT_EQ(s.TIMEZONE, "Asia/Karachi");
  EXPECT_EQ(s.LOG_LEVEL, logging::Level::Debug);
  EXPECT_EQ(s.LOCAL_AUTH, "required");
  // With the variable gone, the file's "off" shows through again, so the earlier "required" came
  // from the environment and was not stored.
  vars.erase("LOCAL_AUTH");
  EXPECT_EQ(read_settings(env()).LOCAL_AUTH, "off");
  // Zero is a real value from the file and must not be taken for "not set", which would give the
  // default of 7.
  EXPECT_EQ(s.QUIET_WARNING_DAYS, 0);
  vars = {{"QUIET_WARNING_DAYS", " 30 "}};
  EXPECT_EQ(read_settings(env()).QUIET_WARNING_DAYS, 30);
}

TEST_F(SettingsTest, BrokenFileOrWrongKindIsOneLineNamingFileAndSetting) {
  const std::string file = (home.path() / "config.json").string();
  // The file is strict about kinds: "8000" in quotes is refused for SERVER_PORT, although the
  // environment, which holds only text, may give a port as digits. LOCAL_AUTH is compared with
  // case, so "Off" fails. The largest unsigned and the smallest signed 64-bit numbers must appear
  // in the message digit for digit, not wrapped or rounded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"SERVER_PORT": )", file + ": not valid JSON"},
      {R"(["not", "an", "object"])", file + ": must hold a JSON object"},
      {R"({"SERVER_PORT": "8000"})", file + ": setting SERVER_PORT must be an integer"},
      {R"({"SERVER_PORT": 70000})", file + ": setting SERVER_PORT must be an integer from 1 to 65535, got 70000"},
      {R"({"GROQ_API_KEYS": "gsk_single"})", file + ": setting GROQ_API_KEYS must be a list of texts, got a text"},
      {R"({"GROQ_API_KEYS": ["ok", 5]})", file + ": setting GROQ_API_KEYS must be a list of texts"},
      {R"({"MASTER_NUMBER": 923001234567})", file + ": setting MASTER_NUMBER must be a text, got a number"},
      {R"({"LOG_LEVEL": "LOUD"})", file + ": setting LOG_LEVEL must be DEBUG, INFO, SUCCESS, WARNING or ERROR"},
      {R"({"TIMEZONE": "Mars/Olympus"})", file + ": setting TIMEZONE must be an IANA time zone name"},
      {R"({"HISTORY_LIMIT": 0})", file + ": setting HISTORY_LIMIT must be an integer from 1"},
      {R"({"LOCAL_AUTH": "yes"})", file + R"(: setting LOCAL_AUTH must be "auto", "required" or "off", got "yes")"},
      {R"({"LOCAL_AUTH": "Off"})", file + R"(: setting LOCAL_AUTH must be "auto", "required" or "off", got "Off")"},
      {R"({"LOCAL_AUTH": false})", file + ": setting LOCAL_AUTH must be a text, got a boolean"},
      {R"({"QUIET_WARNING_DAYS": -1})", file + ": setting QUIET_WARNING_DAYS must be an integer from 0 to 3650, got -1"},
      {R"({"QUIET_WARNING_DAYS": "7"})", file + ": setting QUIET_WARNING_DAYS must be an integer from 0 to 3650, got a text"},
      // Numbers as the file writes them, however large or fractional.
      {R"({"SERVER_PORT": 18446744073709551615})", file + ": setting SERVER_PORT must be an integer from 1 to 65535, got 18446744073709551615"},
      {R"({"SERVER_PORT": -9223372036854775808})", file + ": setting SERVER_PORT must be an integer from 1 to 65535, got -9223372036854775808"},
      {R"({"SERVER_PORT": 8000.5})", file + ": setting SERVER_PORT must be an integer from 1 to 65535, got 8000.5"},
  };
  for (const auto& [content, expected] : cases) {
    const std::string error = error_of(content);
    // rfind with position 0 can match only at the very start, so this is a prefix test. Several
    // expected texts stop early and leave the rest of the message open.
    EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// Each document hides a key right where reading stops: the error names the
// file, the setting, the place and the kind of problem, and quotes nothing.
TEST_F(SettingsTest, SyntaxErrorsNeverQuoteTheFile) {
  const std::string file = (home.path() / "config.json").string();
  // The key is 21 characters long, which fixes the columns below. In the first case 20 characters
  // come before it, so the text ends at column 41. In the nesting case 18 characters come before
  // the brackets and the outer object is level one, so the 512th bracket, at column 530, opens
  // level 513.
  const std::string key = "gsk_secret_value_4242";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"GROQ_API_KEYS\": [\"" + key, ": not valid JSON, in setting GROQ_API_KEYS: syntax error at line 1, column 41: "},
      {"{\"MASTER_NUMBER\": \"1\",\n \"TAVILY_API_KEY\": \"" + key + "\x01\"}",
       ": not valid JSON, in setting TAVILY_API_KEY: syntax error at line 2, column 42: "},
      {"{\"TAVILY_API_KEY\": \"" + key + "\\q\"}", ": not valid JSON, in setting TAVILY_API_KEY: syntax error at line 1, column 43: "},
      {"{\"TAVILY_API_KEY\": \"" + key + "\xff\"}", ": not valid JSON, in setting TAVILY_API_KEY: syntax error at line 1, column 42: "},
      {"{\"TAVILY_API_KEY\": " + key + "}", ": not valid JSON, in setting TAVILY_API_KEY: syntax error at line 1, column 20: "},
      {"{\"TAVILY_API_KEY\": \"" + key + "\" \"MASTER_NUMBER\": 1}", ": not valid JSON: syntax error at line 1, column 58: "},
      {"{\"" + key + "\": [1, }", ": not valid JSON: syntax error at line 1, column 31: "},  // a name we do not know is not shown
      {"{\"GROQ_API_KEYS\": " + std::string(600, '[') + "\"" + key + "\"" + std::string(600, ']') + "}",
       ": not valid JSON, in setting GROQ_API_KEYS: nesting deeper than 512 levels at line 1, column 530"},
      {"\xef\xbb\xbf{\"GROQ_API_KEYS\": [1e999]}", ": not valid JSON, in setting GROQ_API_KEYS: a number too large to represent"},
      {"{\"GROQ_API_KEYS\": \"" + key + "\"}", ": setting GROQ_API_KEYS must be a list of texts, got a text"},
  };
  for (const auto& [content, expected] : cases) {
    const std::string error = error_of(content);
    EXPECT_EQ(error.rfind(file + expected, 0), 0u) << error;
    // Looks for the middle of the key only, so a message that quotes it with either end cut off is
    // caught too.
    EXPECT_EQ(error.find("secret_value"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(SettingsTest, KeyListsDropBlankItemsEverywhere) {
  write_file(R"({"GROQ_API_KEYS": ["", " gsk_a ", "\t", "gsk_b"]})");
  EXPECT_EQ(read_settings(env()).GROQ_API_KEYS, (std::vector<std::string>{"gsk_a", "gsk_b"}));
  // A variable holding nothing but blank items still counts as set: it gives an empty list and
  // does not fall back to the two keys in the file. Single texts are trimmed as well, including
  // the newline.
  vars = {{"GROQ_API_KEYS", " , ,"}, {"GROQ_MODEL", "  spaced-model \n"}};
  const Settings s = read_settings(env());
  EXPECT_TRUE(s.GROQ_API_KEYS.empty());
  EXPECT_EQ(s.GROQ_MODEL, "spaced-model");
}

TEST_F(SettingsTest, BadEnvironmentValueNamesTheVariable) {
  // A value that is invalid UTF-8 is reported without being quoted, while other bad values are
  // shown. The twenty nines exceed 64 bits and must get the same range message as a word does.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"SERVER_PORT", "eighty"}}, "environment variable SERVER_PORT: must be an integer from 1 to 65535, got \"eighty\""},
      {{{"SERVER_PORT", "99999999999999999999"}},
       "environment variable SERVER_PORT: must be an integer from 1 to 65535, got \"99999999999999999999\""},
      {{{"GROQ_API_KEYS", "gsk_ok,gsk_\xff_bad"}}, "environment variable GROQ_API_KEYS: is not valid UTF-8"},
      {{{"MASTER_NUMBER", "+1 \xff 555"}}, "environment variable MASTER_NUMBER: is not valid UTF-8"},
      {{{"LOCAL_AUTH", "never"}}, R"(environment variable LOCAL_AUTH: must be "auto", "required" or "off", got "never")"},
      {{{"QUIET_WARNING_DAYS", "a week"}},
       "environment variable QUIET_WARNING_DAYS: must be an integer from 0 to 3650, got \"a week\""},
  };
  for (const auto& [variables, expected] : cases) {
    // Assigning the whole map drops the previous case's bad variable, which could otherwise raise
    // the error in place of this one.
    vars = variables;
    try {
      read_settings(env());
      // Reached only when no error was thrown. ADD_FAILURE records that and lets the remaining
      // cases run.
      ADD_FAILURE() << expected;
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

}  // namespace
}  // namespace kelvo::core::config
