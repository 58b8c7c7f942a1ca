// The kelvo binary as a user runs it: the command line, and onboarding fed
// every hostile input a shell and a file system can give it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "support/fake_http_server.h"
#include "support/run_command.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path is pasted unquoted in front of the arguments of each shell command below, so the build
// has to define KELVO_BINARY as a path without blanks or shell characters.
const std::string BINARY = KELVO_BINARY;

// The search resumes behind the text just put in, so a replacement that contains `from` is not
// replaced again: with "a" to "aa", "ba" becomes "baa" and the next search starts at 3, the end.
// `from` must not be empty, since an empty string is found at every position and the loop would
// never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A final newline adds no empty line, and empty text gives an empty vector, so a size of 1 means
// exactly one line was printed. Blank lines in between are kept: "a\n\nb" gives three.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Output that was asked for goes to standard output with exit 0 and leaves standard error empty,
// the reverse of what the wrong-command test expects.
TEST(Cli, HelpAndVersionOnStandardOutput) {
  const auto help = testing::run_command(BINARY + " --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("onboard"));
  EXPECT_EQ(help.err, "");
  const auto version = testing::run_command(BINARY + " --version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, StartsWith("kelvo "));
  EXPECT_EQ(version.err, "");
}

// A wrong word is named in the first line on standard error, the usage follows, exit 2.
TEST(Cli, AWrongCommandOrFlagIsNamed) {
  // The first string is shell text, not an argument list: `''` passes one empty argument, while an
  // empty row passes none and gets a different message. 99999999999 does not fit in 32 bits, yet
  // it has to be reported as out of range, not as "not a number". In the last row the shell's
  // printf makes the byte 0xFF, which no UTF-8 text contains, and the message must show U+FFFD in
  // its place.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"serv", "kelvo: unknown command 'serv'"},
      {"serve --port 0", "kelvo serve: --port: 0 is not a port number (1 to 65535)"},
      {"serve --port 70000", "kelvo serve: --port: 70000 is not a port number (1 to 65535)"},
      {"serve --port 99999999999", "kelvo serve: --port: 99999999999 is not a port number (1 to 65535)"},
      {"serve --port eight", "kelvo serve: --port: 'eight' is not a number"},
      {"serve --port 80x", "kelvo serve: --port: '80x' is not a number"},
      {"serve --port ''", "kelvo serve: --port: '' is not a number"},
      {"bridge setup-cloud --webhook-port 70000", "kelvo bridge setup-cloud: --webhook-port: 70000 is not a port number (1 to 65535)"},
      {"bridge setup-cloud --webhook-port eight", "kelvo bridge setup-cloud: --webhook-port: 'eight' is not a number"},
      {"serve --bogus", "kelvo serve: unknown option '--bogus'"},
      {"--bogus", "kelvo: unknown option '--bogus'"},
      {"", "kelvo: a command is required"},
      {"onboard --no-such-flag", "kelvo onboard: unknown option '--no-such-flag'"},
      {"onboard --master-number 1 2", "kelvo onboard: unexpected argument '2'"},
      {"onboard --groq-key", "kelvo onboard: --groq-key: 1 required TEXT missing"},
      {"\"$(printf 'x\\377y')\"", "kelvo: unknown command 'x\uFFFDy'"},
  };
  for (const auto& [words, line] : cases) {
    const auto result = testing::run_command(BINARY + " " + words);
    EXPECT_EQ(result.exit_code, 2) << words;
    EXPECT_EQ(result.out, "") << words;
    const auto err = lines_of(result.err);
    // Has to be an ASSERT, because err[0] on an empty vector is undefined. It ends the whole test,
    // so the rows after a silent one are not run.
    ASSERT_FALSE(err.empty()) << words;
    EXPECT_EQ(err[0], line);
    EXPECT_THAT(result.err, HasSubstr("Usage")) << words;
  }
}

// The keys the rows use; none may ever appear in either stream.
const std::string GROQ_KEY = "gsk_live_0123456789abcdefXYZ";
// Ends differently from GROQ_KEY, so the shortened forms in the summary, gsk_…fXYZ and gsk_…dcba,
// tell the two keys and their order apart.
const std::string SECOND_KEY = "gsk_second_9876543210fedcba";
const std::string TAVILY_KEY = "tvly-live-0123456789abcdef";

// A KELVO_HOME that is a file is the one cause, and each command names it in one line.
TEST(Cli, AKelvoHomeThatIsAFileIsNamedByEveryCommand) {
  const testing::TempDir dir;
  const fs::path home = dir.path() / "afile";
  testing::write_bytes(home, "not a directory");
  const std::string named = "KELVO_HOME (" + home.string() +
                            ") is a regular file, not a directory; set KELVO_HOME to a directory (it is created when "
                            "missing), or unset it to use ~/.kelvo";
  // `on_err` picks the stream whose first line is compared. `doctor` differs from the others: it
  // reports the bad home as a finding on standard output and exits with 1, not 2.
  const struct {
    const char* command;
    int exit_code;
    bool on_err;
    std::string line;
  } cases[] = {
      {"serve", 2, true, "kelvo serve: " + named},
      {"chat", 2, true, "kelvo chat: " + named},
      {"onboard --master-number 923001234567", 2, true, named},
      {"doctor", 1, false, "PROBLEM  data directory: " + named + "; the checks that need it were skipped"},
  };
  for (const auto& c : cases) {
    const auto result = testing::run_command("KELVO_HOME='" + home.string() + "' " + BINARY + " " + c.command);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.command;
    const auto lines = lines_of(c.on_err ? result.err : result.out);
    // For `doctor` this holds the report to a single PROBLEM line: the checks that depend on the
    // home must not add failures of their own. For the other commands no line may look like a
    // finding.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("PROBLEM"); }),
              c.on_err ? 0 : 1)
        << result.out;
    ASSERT_FALSE(lines.empty()) << c.command;
    EXPECT_EQ(lines[0], c.line) << c.command;
    if (c.on_err) {
      EXPECT_EQ(lines.size(), 1u) << result.err;
    }
  }
  // Naming the problem is not enough: none of the four commands may have replaced or written to
  // the file that stands where the home should be.
  EXPECT_EQ(testing::read_bytes(home), "not a directory");
}

// A home on a read-only file system (in a mount namespace of the command's
// own): the commands that must write there (the database first) say what to change.
TEST(Cli, AReadOnlyHomeIsNamedByTheCommandsThatWrite) {
  const testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  // The directory has to exist before the command sees the file system as read-only; otherwise the
  // failure would be about creating the home and not about the files in it.
  fs::create_directories(home);
  // kelvo serve first takes the home's lock, onboarding first writes the database.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"serve --port " + std::to_string(testing::unused_loopback_port()),
       home.string() + "/kelvo.lock cannot be opened: Read-only file system; set KELVO_HOME to a writable directory"},
      {"onboard --master-number 923001234567",
       home.string() + "/kelvo.db: cannot be created: Read-only file system; set KELVO_HOME to a writable directory"}};
  for (const auto& [command, line] : rows) {
    const auto result = testing::run_on_read_only(home, "env KELVO_HOME='" + home.string() + "' " + BINARY + " " + command);
    // An empty result means the read-only mount could not be set up, which says nothing about
    // kelvo, so the test is skipped and not failed. The skip leaves the test at once, so later
    // rows are not tried either.
    if (!result) GTEST_SKIP() << "mount namespaces are not allowed here";
    EXPECT_NE(result->exit_code, 0) << command;
    const auto lines = lines_of(result->err);
    ASSERT_FALSE(lines.empty()) << command;
    // Only the end of the last line is compared, so a prefix before the path, or lines printed
    // earlier, do not matter here.
    EXPECT_THAT(lines.back(), ::testing::EndsWith(line)) << result->err;
  }
}

// Flags that answer every question: nothing asked and nothing said about
// asking, on a terminal or not; the summary alone on standard output.
TEST(Cli, OnboardingWithEveryFlagAsksNothing) {
  const testing::TempDir dir;
  // The home does not exist yet, so the run also has to create it. The number contains blanks and
  // is quoted for the shell to keep it one argument.
  const std::string command = "KELVO_HOME='" + (dir.path() / "home").string() + "' " + BINARY +
                              " onboard --master-number '+92 300 1234567' --groq-key " + GROQ_KEY +
                              " --tavily-key " + TAVILY_KEY +
                              " --groq-model llama-3.3-70b-versatile --whisper-model whisper-large-v3-turbo"
                              " --bot-name Kelvo --owner Boss --tone Professional --response-type Concise";
  const auto result = testing::run_command(command);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Empty also rules out the NOT_A_TERMINAL notice, which a run without any flags prints when its
  // input is a pipe.
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, StartsWith("Settings written to "));
  EXPECT_THAT(result.out, HasSubstr("  Owner number:  +92 300 1234567\n"));
}


// One case for OnboardHostileInput: `before` prepares the home, `command` runs in a shell, then
// the exit code, one line of output, the bytes of config.json and finally `check` are compared. A
// row that expects a nonzero exit must also set `on_err`, because the test then counts the lines
// of the chosen stream and wants exactly one.
struct Row {
  const char* name;
  std::function<void(const fs::path& home)> before;  // makes the home as the row needs; none: no home
  std::string command;                               // {kelvo} and {home} are filled in
  int exit_code;
  bool on_err;                              // whether `line` is on standard error (else output)
  std::string line;                         // a line of that stream ends with it; {home} filled in
  // With nothing here, the bytes are compared only if config.json was a regular file (or a link to
  // one) before the run. If it was missing, a directory, a FIFO or a broken link, nothing is
  // compared, and the row needs a `check` to show that the run left things alone.
  std::optional<std::string> file_after;    // config.json's bytes after; nothing: exactly as before
  std::function<void(const fs::path& home)> check = nullptr;  // what else must hold after
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing case would be shown as a dump of the struct's raw bytes instead of its
// name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Returns a `before` step that owns its copy of the content, since it runs long after ROWS was
// built. The bytes are written exactly as given, and expected messages depend on that: 19 bytes of
// opening text, 2097152 digits and 2 closing bytes make the 2097173 in the size row, and 20 bytes
// before a 28-byte key put the truncated file's error at column 48.
auto file_holding(std::string content) {
  return [content = std::move(content)](const fs::path& home) {
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    testing::write_bytes(home / "config.json", content);
  };
}

// Mode 0700 is set explicitly because the mode of a new directory depends on the umask, and a home
// that others can enter draws a warning of its own, as the shared-home row shows.
auto private_home(const fs::path& home) {
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
}

// Three digits are too few for the --master-number flag, but the same value already in the file is
// accepted: the row with the linked config.json expects it back in the summary.
const std::string NUMBER_FILE = "{\"MASTER_NUMBER\": \"111\"}";
const std::string NOT_A_TERMINAL =
    "kelvo onboard: standard input is not a terminal, so nothing is asked; only the flags given are used";

// Must stay below the constants and helpers it uses: objects in one source file are initialised in
// order of definition, and these strings are joined at start-up. `\\377` reaches the shell as
// `\377`, which its printf turns into the byte 0xFF; `\\300\\200` becomes C0 80, an overlong form
// that UTF-8 forbids. Bad bytes in a number, key or model are refused, while in the bot name they
// are replaced by U+FFFD and the run succeeds. In the row with the bad byte in the file, the
// literal is split after `\xff` because a hex escape would otherwise swallow the digits that
// follow.
const Row ROWS[] = {
    {"bad byte in the number flag", file_holding(NUMBER_FILE),
     "{kelvo} onboard --master-number \"$(printf '+1 \\377 555')\" --groq-key " + GROQ_KEY, 2, true,
     "kelvo onboard: --master-number is not valid UTF-8", std::nullopt,
     [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / "kelvo.db")); }},
    {"an owner number flag with too few digits", file_holding(NUMBER_FILE),
     "{kelvo} onboard --master-number 111 --groq-key " + GROQ_KEY, 2, true,
     "kelvo onboard: --master-number \"111\" has only 3 digits; the owner number is your WhatsApp number in full, "
     "with its country code (at least 7 digits), e.g. +92 300 1234567",
     std::nullopt, [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / "kelvo.db")); }},
    {"an owner number flag without digits", nullptr, "{kelvo} onboard --master-number 'my number'", 2, true,
     "kelvo onboard: --master-number \"my number\" holds no digit; the owner number is your WhatsApp number in full, "
     "with its country code (at least 7 digits), e.g. +92 300 1234567",
     std::nullopt, [](const fs::path& home) { EXPECT_FALSE(fs::exists(home)); }},
    {"KELVO_HOME is a file", [](const fs::path& home) { testing::write_bytes(home, "not a directory"); },
     "{kelvo} onboard --master-number 923001234567", 2, true,
     "KELVO_HOME ({home}) is a regular file, not a directory; set KELVO_HOME to a directory (it is created when "
     "missing), or unset it to use ~/.kelvo",
     std::nullopt, [](const fs::path& home) { EXPECT_EQ(testing::read_bytes(home), "not a directory"); }},
    {"bad byte in a key flag", file_holding(NUMBER_FILE), "{kelvo} onboard --groq-key \"$(printf 'gsk_\\377')\"", 2,
     true, "kelvo onboard: --groq-key is not valid UTF-8", std::nullopt},
    {"bad byte in the model flag", nullptr, "{kelvo} onboard --groq-model \"$(printf '\\300\\200')\"", 2, true,
     "kelvo onboard: --groq-model is not valid UTF-8", std::nullopt,
     [](const fs::path& home) { EXPECT_FALSE(fs::exists(home)); }},
    {"bad byte in identity text is repaired", nullptr, "{kelvo} onboard --bot-name \"$(printf 'J\\377rvis')\"", 0,
     false, "  Identity:      J\uFFFDrvis speaking to Boss, Professional, Concise", "{}\n",
     [](const fs::path& home) {
       // This row prepares no home, so these are the modes onboarding itself gives to what it
       // creates: the directory for its owner alone, and both files readable and writable by the
       // owner only.
       EXPECT_EQ(testing::mode_of(home), 0700u);
       EXPECT_EQ(testing::mode_of(home / "config.json"), 0600u);
       EXPECT_EQ(testing::mode_of(home / "kelvo.db"), 0600u);
     }},
    {"key flags split, trimmed, repeated", nullptr,
     "{kelvo} onboard --groq-key ' " + GROQ_KEY + " , ," + SECOND_KEY + "' --groq-key '  '", 0, false,
     "  Groq keys:     gsk_…fXYZ, gsk_…dcba",
     "{\n  \"GROQ_API_KEYS\": [\n    \"" + GROQ_KEY + "\",\n    \"" + SECOND_KEY + "\"\n  ]\n}\n"},
    {"a blank key flag keeps the stored keys", file_holding("{\"GROQ_API_KEYS\": [\"" + GROQ_KEY + "\"]}"),
     "{kelvo} onboard --groq-key '  ' --tavily-key ' " + TAVILY_KEY + " '", 0, false, "  Tavily key:    tvly-…cdef",
     "{\n  \"GROQ_API_KEYS\": [\n    \"" + GROQ_KEY + "\"\n  ],\n  \"TAVILY_API_KEY\": \"" + TAVILY_KEY + "\"\n}\n"},
    {"blank keys in the file are no keys", file_holding("{\"GROQ_API_KEYS\": [\"\", \" \"]}"), "{kelvo} onboard", 0,
     false, "  Groq keys:     (not set)", "{\n  \"GROQ_API_KEYS\": [\n    \"\",\n    \" \"\n  ]\n}\n"},
    {"no terminal: nothing asked, said on stderr", private_home, "echo '+1 555' | {kelvo} onboard", 0, true,
     NOT_A_TERMINAL, "{}\n"},
    {"a shared home keeps its mode and gets a warning",
     [](const fs::path& home) {
       fs::create_directories(home);
       // Set in a separate step, because the umask would strip bits from a mode given at creation.
       // 0777 plus the sticky bit 01000 is the 1777 that the warning names, and the check wants it
       // unchanged after the run.
       fs::permissions(home, fs::perms::all | fs::perms::sticky_bit);
     },
     "{kelvo} onboard --master-number 923001234567", 0, true,
     "| WARNING  | {home} can be read or entered by other users (mode 1777); `chmod 700 {home}` would fix that",
     "{\n  \"MASTER_NUMBER\": \"923001234567\"\n}\n", [](const fs::path& home) { EXPECT_EQ(testing::mode_of(home), 01777u); }},
    {"config.json is a directory",
     [](const fs::path& home) { fs::create_directories(home / "config.json"); },
     "{kelvo} onboard --master-number 923001234567", 2, true, "{home}/config.json: is a directory, not a settings file; it was left alone",
     std::nullopt, [](const fs::path& home) { EXPECT_TRUE(fs::is_directory(home / "config.json")); }},
    {"config.json is a FIFO",
     [](const fs::path& home) {
       private_home(home);
       // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
       // plain open would hang the run instead of giving the message. The ASSERT leaves only this
       // lambda, not the test.
       ASSERT_EQ(::mkfifo((home / "config.json").c_str(), 0600), 0);
     },
     "{kelvo} onboard --master-number 923001234567", 2, true, "{home}/config.json: is a FIFO, not a settings file; it was left alone",
     std::nullopt, [](const fs::path& home) { EXPECT_EQ(fs::status(home / "config.json").type(), fs::file_type::fifo); }},
    {"config.json is a dangling link",
     [](const fs::path& home) {
       private_home(home);
       // The target is never created. The check looks for it afterwards, since writing through a
       // dangling link would bring the file into being at the other end.
       fs::create_symlink(home / "moved.json", home / "config.json");
     },
     "{kelvo} onboard --master-number 923001234567", 2, true,
     "{home}/config.json: is a symbolic link to {home}/moved.json, which does not exist", std::nullopt,
     [](const fs::path& home) { EXPECT_FALSE(fs::exists(home / "moved.json")); }},
    {"config.json is a link loop",
     [](const fs::path& home) {
       private_home(home);
       // A relative target is resolved from the link's own directory, so this link points to
       // itself.
       fs::create_symlink("config.json", home / "config.json");
     },
     "{kelvo} onboard --master-number 923001234567", 2, true,
     "{home}/config.json: is a symbolic link that loops (it never reaches a file)", std::nullopt},
    {"config.json links to a file elsewhere",
     [](const fs::path& home) {
       private_home(home);
       fs::create_directories(home / "dotfiles");
       // The settings live behind the link, so the new key has to end up in this file, next to the
       // number already stored there.
       testing::write_bytes(home / "dotfiles" / "kelvo.json", NUMBER_FILE);
       fs::create_symlink("dotfiles/kelvo.json", home / "config.json");
     },
     "{kelvo} onboard --tavily-key " + TAVILY_KEY, 0, false, "  Owner number:  111",
     "{\n  \"MASTER_NUMBER\": \"111\",\n  \"TAVILY_API_KEY\": \"" + TAVILY_KEY + "\"\n}\n",
     [](const fs::path& home) {
       // Putting a new file in place of config.json would turn the link into a plain file and
       // leave the real settings stale, so both the link and its target are looked at.
       EXPECT_TRUE(fs::is_symlink(home / "config.json"));
       EXPECT_EQ(testing::mode_of(home / "dotfiles" / "kelvo.json"), 0600u);
       // Exactly one entry may remain beside the target. This catches a leftover copy under any
       // name, while the search in the test body knows only two name patterns.
       EXPECT_EQ(std::distance(fs::directory_iterator(home / "dotfiles"), fs::directory_iterator()), 1);
     }},
    {"config.json over 1 MiB", file_holding("{\"MASTER_NUMBER\": \"" + std::string(2 << 20, '1') + "\"}"),
     "{kelvo} onboard --master-number 923001234567", 2, true,
     "{home}/config.json: is 2097173 bytes, larger than the 1 MiB a settings file may be", std::nullopt},
    {"truncated file ending in a key", file_holding("{\"GROQ_API_KEYS\": [\"" + GROQ_KEY),
     "{kelvo} onboard --master-number 923001234567", 2, true,
     "{home}/config.json: not valid JSON, in setting GROQ_API_KEYS: syntax error at line 1, column 48: invalid "
     "string: missing closing quote",
     std::nullopt},
    {"bad byte inside a key in the file", file_holding("{\"TAVILY_API_KEY\": \"tvly-live-0123\xff" "456789abcdef\"}"),
     "{kelvo} onboard", 2, true,
     "{home}/config.json: not valid JSON, in setting TAVILY_API_KEY: syntax error at line 1, column 35: invalid "
     "string: ill-formed UTF-8 byte",
     std::nullopt},
    {"a number beyond any range", file_holding("{\"SERVER_PORT\": 18446744073709551615}"), "{kelvo} onboard", 2, true,
     "{home}/config.json: setting SERVER_PORT must be an integer from 1 to 65535, got 18446744073709551615",
     std::nullopt},
    {"temporary copies of a killed run are removed",
     [](const fs::path& home) {
       private_home(home);
       // Both leftovers hold a key, so leaving them would keep secrets in the home. The search in
       // the test body, which fails on any name starting with `.config.json.`, proves that they
       // are gone.
       testing::write_bytes(home / ".config.json.Ab12Cd", "{\"GROQ_API_KEYS\": [\"" + GROQ_KEY + "\"]}");
       testing::write_bytes(home / ".config.json.zzzzzz", "{\"GROQ_API_KEYS\": [\"" + SECOND_KEY + "\"]}");
     },
     "{kelvo} onboard --master-number 923001234567", 0, false, "  Owner number:  923001234567", "{\n  \"MASTER_NUMBER\": \"923001234567\"\n}\n"},
};

class OnboardHostileInput : public ::testing::TestWithParam<Row> {};

// Each row becomes a test of its own with a fresh temporary directory. The state of config.json is
// recorded after `before` and ahead of the command, so "unchanged" means unchanged by kelvo.
TEST_P(OnboardHostileInput, IsHandledAsTheRowSays) {
  const Row& row = GetParam();
  const testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  // Without a `before` step the home does not exist when the command starts.
  if (row.before) row.before(home);
  const fs::path file = home / "config.json";
  std::error_code ec;
  // The overload with an error code returns false where the other would throw, as on the row with
  // the link loop. Links are followed, so a link to a regular file counts as one. A FIFO does not,
  // which keeps the next line from blocking on it.
  const bool had_file = fs::is_regular_file(file, ec);
  const std::string before = had_file ? testing::read_bytes(file) : "";

  // {kelvo} becomes the setting of KELVO_HOME followed by the program, so in a row with a pipe the
  // variable applies to kelvo and not to `echo`. {home} is filled in afterwards, here and in the
  // expected line.
  const std::string command =
      replace_all(replace_all(row.command, "{kelvo}", "KELVO_HOME='" + home.string() + "' " + BINARY), "{home}",
                  home.string());
  const auto result = testing::run_command(command);

  EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
  const std::string line = replace_all(row.line, "{home}", home.string());
  const auto lines = lines_of(row.on_err ? result.err : result.out);
  // Comparing only the end lets a row leave out what varies at the front, such as the start of a
  // log line before "| WARNING".
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); }))
      << "wanted: " << line << "\nout:\n" << result.out << "err:\n" << result.err;
  // A refusal is a single line on standard error with nothing on standard output, so a script
  // never mistakes part of an error for a summary.
  if (row.exit_code != 0) {
    EXPECT_EQ(result.out, "") << "errors go to standard error";
    EXPECT_EQ(lines.size(), 1u) << "one line:\n" << result.err;
  }
  if (row.file_after) {
    EXPECT_EQ(testing::read_bytes(file), *row.file_after);
  } else if (had_file) {
    // Compared inside EXPECT_TRUE so that a failure prints only the message; EXPECT_EQ would print
    // both contents, more than 2 MiB each in the size row.
    EXPECT_TRUE(testing::read_bytes(file) == before) << "the file was changed";
  }
  // Starts at the temporary directory and not at the home, because in some rows the home is a file
  // or was never made. Directories below are searched too, which covers a copy written next to a
  // link's target; `.kelvo.json.` is the pattern for the target used above.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path(), ec)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".config.json.") || name.starts_with(".kelvo.json.")) << "left behind: " << name;
  }
  for (const std::string& key : {GROQ_KEY, SECOND_KEY, TAVILY_KEY}) {
    // The summary may show a key's first four or five characters and its last four. Characters 5
    // to 18 lie between those for all three keys: for GROQ_KEY they are "ive_0123456789". Finding
    // them means that more than the shortened form was printed. A new key must be long enough for
    // this to stay true.
    const std::string middle = key.substr(5, 14);
    EXPECT_EQ(result.out.find(middle), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(middle), std::string::npos) << result.err;
  }
  // Runs last and gets the home as the command left it.
  if (row.check) row.check(home);
}

INSTANTIATE_TEST_SUITE_P(Rows, OnboardHostileInput, ::testing::ValuesIn(ROWS), [](const auto& row) {
  std::string name;
  // GoogleTest accepts only letters, digits and underscores in these names and wants each to be
  // unique: "config.json is a FIFO" becomes config_json_is_a_FIFO. Two rows whose names differ
  // only in punctuation would clash. The cast is needed because isalnum is undefined for a
  // negative char.
  for (const char c : std::string(row.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace kelvo
