// A new owner's first commands, as the README gives them or as they are
// mistyped, with the built binary: each ends with a line that says what
// happened and what to do, never a dead end. (Set-up questions asked again,
// the chat's end of input and the model's time-outs have tests of their own
// beside their modules.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string BINARY = KELVO_BINARY;
const fs::path UNSHARE = "/usr/bin/unshare";
const std::string NO_ROUTE = "Cannot reach WhatsApp (408: getaddrinfo ";
const std::string INTERNET = "check this machine's internet connection";

struct FirstRun {
  const char* name;
  std::vector<std::string> words;  // after `kelvo`
  // Run with no network at all (a network namespace of its own), the real
  // bridge program; otherwise the bridge program's stand-in.
  bool without_network;
  // Once standard error shows this, `kelvo bridge status` is asked (its
  // lines must hold `status_says`) and the command is stopped with Ctrl-C.
  std::string interrupt_after;
  std::vector<std::string> status_says;
  int exit_code;
  std::string err_says;  // a line of standard error holds it
};
void PrintTo(const FirstRun& row, std::ostream* os) { *os << row.name; }

const FirstRun ROWS[] = {
    {"a mistyped bridge subcommand is named", {"bridge", "lnk"}, false, "", {}, 2,
     "kelvo bridge: unknown subcommand 'lnk'"},
    {"a bridge command without its subcommand lists them", {"bridge"}, false, "", {}, 2,
     "kelvo bridge: a subcommand is required: link, run, status, logout, setup-cloud"},
    {"a wrong option of a bridge subcommand names both", {"bridge", "status", "--verbose"}, false, "", {}, 2,
     "kelvo bridge status: unknown option '--verbose'"},
    {"the pairing number in several words, as the README writes it",
     {"bridge", "link", "--pair-code", "+44", "7700", "900123"}, false, "", {}, 0,
     "fake bridge link start 1 args=[--pair-code +44 7700 900123]"},
    {"a word after the pairing number that is no part of it is named",
     {"bridge", "link", "--pair-code", "+44", "7700", "900123", "now"}, false, "", {}, 2,
     "kelvo bridge link: --pair-code: 'now' is not part of a phone number"},
    {"a link without a route to WhatsApp says so, and status says what it does",
     {"bridge", "link"}, true, NO_ROUTE,
     {"Linked: no; `kelvo bridge link` is under way (PID ", "cannot reach WhatsApp (408: getaddrinfo ", INTERNET,
      "Running: no"},
     1, INTERNET + "; trying again in 1 s"},
};

class FirstRunCommands : public ::testing::TestWithParam<FirstRun> {
 protected:
  // `kelvo WORDS`, with the real bridge program or its stand-in, and with no
  // network or this machine's.
  std::unique_ptr<testing::ChildProcess> start(const std::vector<std::string>& words, bool real_bridge,
                                               bool without_network) {
    std::map<std::string, std::string> environment{{"KELVO_HOME", home.string()}, {"MASTER_NUMBER", "+1 555 000 1111"}};
    if (!real_bridge) environment.emplace("KELVO_BRIDGE_DIR", std::string(KELVO_SOURCE_DIR) + "/tests/e2e/fake_bridge");
    const fs::path logs = dir.path() / ("logs" + std::to_string(++children));
    fs::create_directories(logs);
    if (!without_network) return std::make_unique<testing::ChildProcess>(BINARY, words, environment, logs);
    // As root or not: a user namespace maps the caller, the network namespace has no route.
    std::vector<std::string> arguments{"--user", "--map-root-user", "--net", BINARY};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return std::make_unique<testing::ChildProcess>(UNSHARE.string(), arguments, environment, logs);
  }

  // Whether namespaces of one's own can be made here (containers may forbid them).
  bool can_leave_the_network() {
    if (!fs::exists(UNSHARE)) return false;
    auto probe = start({"--version"}, true, true);
    return probe->wait(30s) == 0;
  }

  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  int children = 0;
};

TEST_P(FirstRunCommands, EndWithALineThatSaysWhatToDo) {
  const FirstRun& row = GetParam();
  if (row.without_network && !can_leave_the_network()) GTEST_SKIP() << "no network namespace can be made here";
  auto command = start(row.words, row.without_network, row.without_network);
  if (!row.interrupt_after.empty()) {
    ASSERT_TRUE(command->wait_for_err(row.interrupt_after)) << command->err();
    auto status = start({"bridge", "status"}, row.without_network, false);
    ASSERT_EQ(status->wait(30s), 0) << status->err();
    for (const std::string& part : row.status_says) EXPECT_THAT(status->out(), HasSubstr(part));
    command->signal(SIGINT);
  }
  ASSERT_EQ(command->wait(60s), row.exit_code) << command->err();
  EXPECT_THAT(command->err(), HasSubstr(row.err_says));
  if (!row.interrupt_after.empty()) {
    EXPECT_THAT(command->err(), ::testing::Not(HasSubstr("dropped"))) << "it never connected";
    EXPECT_THAT(command->out(), HasSubstr("Cancelled; nothing was saved."));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home / "bridge")) left.push_back(entry.path().filename());
    EXPECT_THAT(left, ::testing::ElementsAre("lock")) << "a link cut short leaves only the home's lock";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FirstRunCommands, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<FirstRun>& param) {
                           std::string name;
                           for (const char c : std::string(param.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace kelvo
