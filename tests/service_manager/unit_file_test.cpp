// The systemd unit of kelvo serve: systemd-analyze accepts both kinds as
// written (a binary and a home whose paths hold spaces and systemd's
// special characters), values are quoted as systemd reads them, and each
// kind carries the settings that keep the service running and stop it well.
#include "kelvo/service_manager/unit_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo/core/files/private_directory.h"
#include "support/file_bytes.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kelvo::service_manager {
namespace {

namespace fs = std::filesystem;
using core::files::shell_word;
using ::testing::HasSubstr;
using ::testing::Not;

// The binary's folder holds spaces, a percent sign and a dollar sign, but no quotes or backslash,
// since unit_path_problem refuses those for an executable. The home may hold them, so on disk it
// ends in `$X "q" \b`.
UnitSettings settings_in(const fs::path& dir, Scope scope) {
  return {scope, dir / "bin dir %n $HOME" / "kelvo", dir / "home with spaces %i $X \"q\" \\b", {{"KELVO_BRIDGE_DIR", (dir / "bridge dir").string()}}};
}

// systemd-analyze verify on `unit`; what it printed. Skips the test when
// systemd-analyze cannot run here at all.
class VerifiedUnit : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so the runtime folder is not made and the test body does not
  // run.
  void SetUp() override {
    const auto version = testing::run_command("systemd-analyze --version");
    if (version.exit_code != 0) GTEST_SKIP() << "systemd-analyze cannot run here: " << version.err;
    fs::create_directories(runtime);
  }

  testing::CommandResult verify(const fs::path& unit, Scope scope) const {
    // A user manager's checks need a runtime folder; none runs here, so the test gives one.
    const std::string command = scope == Scope::User
                                    ? "XDG_RUNTIME_DIR=" + shell_word(runtime.string()) + " systemd-analyze --user verify "
                                    : "systemd-analyze verify ";
    // Standard error is folded into `out`, so a warning that leaves the exit code at 0 still shows
    // up when the test requires empty output.
    return testing::run_command(command + shell_word(unit.string()) + " 2>&1");
  }

  // Members are initialised in the order they are declared, and `runtime` is built from
  // dir.path(), so `dir` must stay first.
  testing::TempDir dir;
  fs::path runtime = dir.path() / "runtime";
};

TEST_F(VerifiedUnit, BothKindsPassSystemdAnalyzeWithSpacesAndSpecialCharactersInThePaths) {
  for (const Scope scope : {Scope::User, Scope::System}) {
    const UnitSettings settings = settings_in(dir.path(), scope);
    // Both rounds use the same binary path: the folder already exists in the second one, and
    // without overwrite_existing the copy would throw there.
    fs::create_directories(settings.binary.parent_path());
    // verify checks that ExecStart names an executable: the real kelvo, copied.
    fs::copy_file(KELVO_BINARY, settings.binary, fs::copy_options::overwrite_existing);
    // systemd takes a unit's name and type from its file name, so the two kinds get separate
    // folders and both stay kelvo.service.
    const fs::path unit = dir.path() / (scope == Scope::User ? "user" : "system") / "kelvo.service";
    fs::create_directories(unit.parent_path());
    testing::write_bytes(unit, unit_text(settings));
    const auto verified = verify(unit, scope);
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    EXPECT_EQ(verified.out, "") << "systemd-analyze warns of nothing";

    // The check is real: a unit naming a program that is not there fails it.
    UnitSettings missing = settings;
    // Only the binary differs from the unit that just passed, and its folder is never created, so
    // the complaint expected below can come only from ExecStart.
    missing.binary = dir.path() / "no such dir" / "kelvo";
    testing::write_bytes(unit, unit_text(missing));
    EXPECT_THAT(verify(unit, scope).out, HasSubstr("is not executable"));
  }
}

// The raw strings show each line as it stands in the unit. A percent sign is doubled because
// systemd expands specifiers: `/srv/100%/k` must become `/srv/100%%/k`. A dollar sign stays
// single, since Environment= expands no variables. Quotes and backslashes get a backslash in
// front, and UTF-8 text passes unchanged.
TEST(UnitFile, ValuesAreQuotedAsSystemdReadsThem) {
  const struct {
    std::string home;
    std::string line;
  } cases[] = {
      {"/srv/kelvo", R"(Environment="KELVO_HOME=/srv/kelvo")"},
      {"/home/a b/.kelvo", R"(Environment="KELVO_HOME=/home/a b/.kelvo")"},
      {"/srv/100%/k", R"(Environment="KELVO_HOME=/srv/100%%/k")"},
      {"/srv/$HOME", R"(Environment="KELVO_HOME=/srv/$HOME")"},
      {"/srv/\"q\"", R"(Environment="KELVO_HOME=/srv/\"q\"")"},
      {"/srv/back\\slash", R"(Environment="KELVO_HOME=/srv/back\\slash")"},
      {"/srv/josé", R"(Environment="KELVO_HOME=/srv/josé")"},
  };
  for (const auto& c : cases) {
    // The system kind is used because ReadWritePaths is written for that kind only.
    const std::string text = unit_text({Scope::System, "/opt/kelvo %n/kelvo", c.home, {}});
    EXPECT_THAT(text, HasSubstr(c.line + "\n")) << c.home;
    // Cutting off the prefix leaves the escaped home together with its closing quote, such as
    // `/srv/kelvo"`. That is why the ReadWritePaths check below adds an opening quote but no
    // closing one.
    const std::string value = c.line.substr(std::string(R"(Environment="KELVO_HOME=)").size());
    EXPECT_THAT(text, HasSubstr("ReadWritePaths=\"" + value + "\n")) << c.home;
    EXPECT_THAT(text, HasSubstr("ExecStart=\"/opt/kelvo %%n/kelvo\" serve\n"));
  }
}

// std::nullopt means the path is accepted. The `executable` flag decides about quotes and
// backslashes: they are refused in the binary's path, yet the same characters pass in a home.
// Control characters and bytes that are not UTF-8, such as 0xff, are tried here on a home.
TEST(UnitFile, PathsSystemdCannotHoldAreNamed) {
  const struct {
    std::string path;
    bool executable;
    std::optional<std::string> problem;
  } cases[] = {
      {"/opt/kelvo/kelvo", true, std::nullopt},
      {"/opt/a b %n $X/kelvo", true, std::nullopt},
      {"/opt/\"q\"/kelvo", true, "holds a quote or a backslash"},
      {"/opt/b\\s/kelvo", true, "holds a quote or a backslash"},
      {"/home/\"q\" \\b", false, std::nullopt},
      {"/home/line\nbreak", false, "holds a control character"},
      {"/home/\xff", false, "is not UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_path_problem(c.path, c.executable), c.problem) << c.path;
}

TEST(UnitFile, EachKindKeepsTheServiceRunningAndStopsItWell) {
  const std::string user = unit_text({Scope::User, "/opt/kelvo", "/home/a/.kelvo", {}});
  const std::string system = unit_text({Scope::System, "/opt/kelvo", "/var/lib/kelvo", {}});
  // The restart values work together: a service that fails at once is started again after 10
  // seconds, so five starts fit in about a minute, well within the 10 minute window, and systemd
  // then gives up. A false flag requires the line to be absent from that kind.
  const struct {
    std::string line;
    bool in_user;
    bool in_system;
  } lines[] = {
      {"ExecStart=\"/opt/kelvo\" serve", true, true},
      {"Restart=on-failure", true, true},
      {"RestartSec=10s", true, true},
      {"StartLimitIntervalSec=10min", true, true},
      {"StartLimitBurst=5", true, true},
      {"RestartPreventExitStatus=2", true, true},
      {"KillSignal=SIGTERM", true, true},
      {"KillMode=mixed", true, true},
      {"TimeoutStopSec=45s", true, true},
      {"UMask=0077", true, true},
      {"NoNewPrivileges=yes", true, true},
      {"WantedBy=default.target", true, false},
      {"WantedBy=multi-user.target", false, true},
      {"User=kelvo", false, true},
      {"After=network-online.target", false, true},
      {"ProtectSystem=strict", false, true},
      {"ReadWritePaths=\"/var/lib/kelvo\"", false, true},
      {"PrivateTmp=yes", false, true},
      {"MemoryDenyWriteExecute=yes", false, false},  // Node's JIT writes code
  };
  for (const auto& l : lines) {
    // The newlines on both sides make this a match of a whole line, so `RestartSec=10s` would not
    // be satisfied by a longer value or by a commented line.
    EXPECT_EQ(user.find("\n" + l.line + "\n") != std::string::npos, l.in_user) << l.line;
    EXPECT_EQ(system.find("\n" + l.line + "\n") != std::string::npos, l.in_system) << l.line;
  }
  EXPECT_TRUE(user.starts_with(UNIT_MARK));
  EXPECT_THAT(user, Not(HasSubstr("--system")));
  EXPECT_THAT(system, HasSubstr("kelvo service uninstall --system"));
}

// The comparison at the end is exact, so a change to what unit_text writes for a user unit needs
// the same change in the README.
TEST(UnitFile, TheReadmeShowsTheUserUnitAsItIsWritten) {
  const std::string readme = testing::read_bytes(fs::path(KELVO_SOURCE_DIR) / "README.md");
  const std::string intro = "The user unit, as written for `/home/alice/kelvo/build/kelvo` and `KELVO_HOME=/home/alice/.kelvo`:\n\n";
  const std::size_t start = readme.find(intro);
  ASSERT_NE(start, std::string::npos);
  std::string shown;
  // Blank lines are counted and added only once another indented line follows. One blank line
  // between two sections is therefore kept, while those between the block and the next paragraph
  // are dropped.
  std::size_t blank_lines = 0;
  for (std::size_t at = start + intro.size(); at < readme.size();) {
    const std::size_t end = readme.find('\n', at);
    const std::string line = readme.substr(at, end - at);
    // The block is Markdown code indented by four spaces; the first line with text and no such
    // indent ends it.
    if (!line.empty() && !line.starts_with("    ")) break;
    if (line.empty()) {
      ++blank_lines;
    } else {
      shown += std::string(blank_lines, '\n') + line.substr(4) + "\n";
      blank_lines = 0;
    }
    at = end + 1;
  }
  EXPECT_EQ(shown, unit_text({Scope::User, "/home/alice/kelvo/build/kelvo", "/home/alice/.kelvo", {}}));
}

}  // namespace
}  // namespace kelvo::service_manager
