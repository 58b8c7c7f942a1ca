// kelvo service install, uninstall and status against a stand-in systemctl
// (a script that records its arguments and answers as the test sets it up):
// where the unit goes and with which mode, what systemd is asked to do and
// what the owner is told when it is not there or does not answer, a unit
// that differs kept without --force, a kelvo serve already running left alone.
#include "kelvo/service_manager/commands.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <sstream>

#include "kelvo/core/files/process_lock.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::service_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Logs its arguments before it looks for the no-manager file, so calls that fail are recorded too.
// A show call prints show.txt, or nothing when the test wrote none. The shebang must directly
// follow the opening parenthesis, because the kernel looks for it in the file's first two bytes.
constexpr const char* FAKE_SYSTEMCTL = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls.log"
if [ -f "$here/no-manager" ]; then echo "Failed to connect to bus: No medium found" >&2; exit 1; fi
case "$*" in *" show "*) cat "$here/show.txt" 2>/dev/null ;; esac
exit 0
)";

class ServiceCommands : public ::testing::Test {
 protected:
  ServiceCommands() {
    fs::create_directories(fake_bin);
    testing::write_bytes(fake_bin / "systemctl", FAKE_SYSTEMCTL);
    fs::permissions(fake_bin / "systemctl", fs::perms::owner_all);
    fs::create_directories(context.linger_dir);
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };
  Run install(ServiceOptions options = {}) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = install_service(options, context, out, err);
    return {status, out.str(), err.str()};
  }
  Run uninstall(ServiceOptions options = {}) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = uninstall_service(options, context, out, err);
    return {status, out.str(), err.str()};
  }
  std::string status() {
    std::ostringstream out;
    service_status(context, out);
    return out.str();
  }
  // The log grows over the whole test, through every install and uninstall. A test that wants only
  // the later calls removes the file first.
  std::string calls() const { return testing::read_bytes(fake_bin / "calls.log"); }
  fs::path user_unit() const { return context.user_unit_dir / "kelvo.service"; }

  testing::TempDir dir;
  // Has to stand between dir and context: it is built from the first and used in the second's
  // path_variable.
  fs::path fake_bin = dir.path() / "bin";
  ServiceContext context{.user_unit_dir = dir.path() / "config" / "systemd" / "user",
                         .system_unit_dir = dir.path() / "etc" / "systemd" / "system",
                         .linger_dir = dir.path() / "linger",
                         .binary = "/opt/kelvo/kelvo",
                         .home = dir.path() / "home",
                         .user_name = "owner",
                         .path_variable = fake_bin.string() + ":/usr/bin:/bin",
                         .bridge_dir = std::nullopt,
                         .settings_in_environment = {}};
};

TEST_F(ServiceCommands, InstallWritesTheUserUnitAndHasSystemdStartIt) {
  const Run first = install();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(testing::mode_of(user_unit()), 0644u);
  EXPECT_THAT(testing::read_bytes(user_unit()), HasSubstr("Environment=\"KELVO_HOME=" + context.home.string() + "\""));
  // The whole log is compared, so an install with no kelvo serve running makes just these two
  // calls. The reload comes first so that systemd knows the new file when it is asked to enable
  // it.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable --now kelvo.service\n");
  EXPECT_THAT(first.out, HasSubstr("Wrote " + user_unit().string()));
  EXPECT_THAT(first.out, HasSubstr("Ran: systemctl --user enable --now kelvo.service"));
  EXPECT_THAT(first.out, HasSubstr("sudo loginctl enable-linger owner"));

  // systemd marks lingering with a file named after the user, so an empty one is enough to turn
  // the advice to run enable-linger into the note that it is on.
  testing::write_bytes(context.linger_dir / "owner", "");
  const Run again = install();
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, HasSubstr("installed already"));
  EXPECT_THAT(again.out, HasSubstr("Lingering is on for owner"));

  // Another home: the unit on disk is not replaced unless asked.
  const std::string before = testing::read_bytes(user_unit());
  // The home is written into the unit as KELVO_HOME, so changing it makes the wanted unit differ
  // from the one on disk. Without force that gives status 1 and an unchanged file.
  context.home = dir.path() / "other home";
  const Run refused = install();
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("--force"));
  EXPECT_EQ(testing::read_bytes(user_unit()), before);
  const Run forced = install({.force = true});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.out, HasSubstr("Replaced "));
  EXPECT_THAT(testing::read_bytes(user_unit()), HasSubstr("other home"));
  EXPECT_EQ(std::distance(fs::directory_iterator(context.user_unit_dir), fs::directory_iterator()), 1)
      << "no temporary file left beside the unit";
}

TEST_F(ServiceCommands, WithoutSystemdTheUnitIsWrittenAndTheOwnerToldWhatToRun) {
  const struct {
    bool systemctl_there;
    std::string said;
  } cases[] = {
      {false, "systemd is not available here (no systemctl on PATH). Where it runs: systemctl --user daemon-reload && "
              "systemctl --user enable --now kelvo.service"},
      {true, "systemd's user manager does not answer here (Failed to connect to bus: No medium found). Once it does: "
             "systemctl --user daemon-reload && systemctl --user enable --now kelvo.service"},
  };
  // Stays in place for both cases, but matters only in the second: in the first the script is not
  // on the search path and is not run.
  testing::write_bytes(fake_bin / "no-manager", "");
  for (const auto& c : cases) {
    // Without this the second round would find the first round's unit and would not show that one
    // is written. In the first round there is nothing to remove, which is no error.
    fs::remove(user_unit());
    // The directory named "empty" is not created, so a search of it finds no systemctl.
    context.path_variable = c.systemctl_there ? fake_bin.string() : (dir.path() / "empty").string();
    const Run run = install();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(user_unit()));
    EXPECT_THAT(run.out, HasSubstr(c.said));
    EXPECT_THAT(status(), HasSubstr(c.systemctl_there ? "  systemd: the user manager does not answer (Failed to connect"
                                                      : "  systemd: not available here (no systemctl on PATH)"));
  }
}

TEST_F(ServiceCommands, AServeRunningForTheHomeIsLeftAloneUnlessItIsTheUnitsOwn) {
  fs::create_directories(context.home);
  // The lock is held by the test process itself, which is why the messages are expected to show
  // getpid(). The home must exist before this, as the lock file lies in it.
  const core::files::ProcessLock serving(context.home / "kelvo.lock", false);  // stands for a kelvo serve started by hand
  ASSERT_TRUE(serving.held());
  // MainPID=0 means that the unit runs no process, so the holder of the lock cannot be the unit's
  // own. Further down, MainPID is set to the holder's PID, and the same lock then counts as the
  // unit's.
  testing::write_bytes(fake_bin / "show.txt", "MainPID=0\nActiveState=inactive\n");
  const Run run = install();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(calls(), HasSubstr("--user enable kelvo.service\n"));
  // The unit is enabled for later but not started, since a second kelvo serve would meet a lock
  // that is already taken.
  EXPECT_THAT(calls(), Not(HasSubstr("--now")));
  EXPECT_THAT(run.out, HasSubstr(fmt::format("A kelvo serve (PID {}) already runs for this home outside the unit: stop it, "
                                             "then systemctl --user start kelvo",
                                             ::getpid())));
  EXPECT_THAT(status(), HasSubstr(fmt::format("kelvo serve for KELVO_HOME {}: runs (PID {})", context.home.string(), ::getpid())));

  // The unit's own kelvo serve: a new unit is enabled and the service restarted to run it.
  testing::write_bytes(fake_bin / "show.txt", fmt::format("MainPID={}\nActiveState=active\n", ::getpid()));
  // Clears the first install's calls, so that the match below can come only from the second.
  fs::remove(fake_bin / "calls.log");
  // A new binary path changes the unit's text, so force has something to replace and the running
  // service is out of date.
  context.binary = "/opt/kelvo-2/kelvo";
  const Run renewed = install({.force = true});
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  // enable --now leaves a service that is already active as it is, so the new unit takes effect
  // only through the restart. try-restart does nothing to a service that is not running.
  EXPECT_THAT(calls(), HasSubstr("--user enable --now kelvo.service\n--user try-restart kelvo.service\n"));
  EXPECT_THAT(renewed.out, HasSubstr("Ran: systemctl --user try-restart kelvo.service (to run the new unit)"));
}

TEST_F(ServiceCommands, StatusShowsTheManagersView) {
  EXPECT_THAT(status(), HasSubstr("User unit: not installed (" + user_unit().string() + ")"));
  EXPECT_THAT(status(), HasSubstr("No unit is installed"));
  ASSERT_EQ(install().status, 0);
  // Properties as systemctl show prints them, one to a line. The status line is put together from
  // them: ActiveState and SubState give "active (running)", and NRestarts=2 gives "restarted 2
  // times".
  testing::write_bytes(fake_bin / "show.txt",
                       "LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=4321\nUnitFileState=enabled\n"
                       "NRestarts=2\nExecMainStartTimestamp=Sat 2026-01-03 10:00:00 UTC\nResult=success\n");
  const std::string shown = status();
  EXPECT_THAT(shown, HasSubstr("User unit: " + user_unit().string() + "\n"));
  EXPECT_THAT(shown, HasSubstr("  systemd: active (running), PID 4321, since Sat 2026-01-03 10:00:00 UTC; enabled; "
                               "restarted 2 times; last result: success\n"));
  EXPECT_THAT(shown, HasSubstr("System unit: not installed"));
  // The PID 4321 that systemd reports does not count here: this line goes by the lock in the home,
  // which nobody holds in this test.
  EXPECT_THAT(shown, HasSubstr("kelvo serve for KELVO_HOME " + context.home.string() + ": does not run"));
  // Status compares the file on disk with the unit it would write from the present context, so a
  // changed binary path alone brings up the hint.
  context.binary = "/usr/local/bin/kelvo";
  EXPECT_THAT(status(), HasSubstr("(not as this kelvo would write it now: `kelvo service install --force` rewrites it)"));
}

TEST_F(ServiceCommands, UninstallStopsTheUnitAndRemovesOnlyKelvosFile) {
  EXPECT_THAT(uninstall().out, HasSubstr("nothing to remove"));
  ASSERT_EQ(install().status, 0);
  const Run removed = uninstall();
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(user_unit()));
  // The service is stopped and disabled first, and systemd rereads its units after that.
  EXPECT_THAT(calls(), HasSubstr("--user disable --now kelvo.service\n--user daemon-reload\n"));

  // A unit under the same name but with foreign content. It is refused with status 1 and stays on
  // disk until force is given.
  testing::write_bytes(user_unit(), "[Service]\nExecStart=/usr/bin/other\n");
  const Run refused = uninstall();
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("was not written by kelvo service install"));
  EXPECT_TRUE(fs::exists(user_unit()));
  EXPECT_EQ(uninstall({.force = true}).status, 0);
  EXPECT_FALSE(fs::exists(user_unit()));
}

TEST_F(ServiceCommands, TheSystemUnitSaysHowToMakeItsUserAndMakesNone) {
  // The advice to make the user is expected only while there is none, so on a machine that has a
  // user kelvo the test stops here.
  ASSERT_EQ(::getpwnam("kelvo"), nullptr) << "this test expects no user kelvo on the machine";
  const Run run = install({.scope = Scope::System});
  EXPECT_EQ(run.status, 0) << run.err;
  const fs::path unit = context.system_unit_dir / "kelvo.service";
  EXPECT_EQ(testing::mode_of(unit), 0644u);
  EXPECT_THAT(testing::read_bytes(unit), HasSubstr("\nUser=kelvo\n"));
  EXPECT_THAT(run.out, HasSubstr("useradd --system --user-group --home-dir " + context.home.string() + " --shell /usr/sbin/nologin kelvo"));
  EXPECT_THAT(run.out, HasSubstr("Then: systemctl enable --now kelvo.service"));
  // System scope calls systemctl without --user. Enabling is left to the printed "Then:" step,
  // because the unit's User= line names an account that does not exist yet.
  EXPECT_EQ(calls(), "daemon-reload\n") << "nothing is started before its user exists";
  EXPECT_EQ(::getpwnam("kelvo"), nullptr);
  // Lingering keeps a user's own manager running without a login, so it has no bearing on a system
  // unit.
  EXPECT_THAT(run.out, Not(HasSubstr("loginctl")));
}

TEST_F(ServiceCommands, SettingsInTheShellAndAPrivateNodeAreSaid) {
  context.settings_in_environment = {"GROQ_API_KEYS", "MASTER_NUMBER"};
  // A directory outside the standard ones, as with a node installed for one user. A service does
  // not get the shell's PATH, so the unit must name this directory itself.
  const fs::path node_dir = dir.path() / "node" / "bin";
  fs::create_directories(node_dir);
  testing::write_bytes(node_dir / "node", "#!/bin/sh\n");
  fs::permissions(node_dir / "node", fs::perms::owner_all);
  context.path_variable = fake_bin.string() + ":" + node_dir.string() + ":/usr/bin:/bin";
  context.bridge_dir = "/opt/kelvo/bridge";
  const Run run = install();
  EXPECT_THAT(run.out, HasSubstr("Note: GROQ_API_KEYS, MASTER_NUMBER set in this shell's environment will not reach the service"));
  const std::string unit = testing::read_bytes(user_unit());
  // Only node's directory is carried over from the shell's PATH, ahead of the fixed standard list.
  // The fake_bin entry, which came first in the shell, is left out.
  EXPECT_THAT(unit, HasSubstr("Environment=\"PATH=" + node_dir.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n"));
  EXPECT_THAT(unit, HasSubstr("Environment=\"KELVO_BRIDGE_DIR=/opt/kelvo/bridge\"\n"));
}

}  // namespace
}  // namespace kelvo::service_manager
