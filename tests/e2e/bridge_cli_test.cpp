// `kelvo bridge ...` and `kelvo serve`'s supervision of the bridge, with the
// built binary and a stand-in for the bridge's Node program
// (tests/e2e/fake_bridge, through KELVO_BRIDGE_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "kelvo/bridge/session_lock.h"
#include "kelvo/bridge/supervisor.h"
#include "kelvo/core/files/file_guard.h"
#include "support/child_process.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built binary as child processes against a temporary home and judges it by exit codes,
// log text and the files and locks left in that home. The fixture prepares the home, points the
// binary at the fake bridge and starts the commands; FAKE_BRIDGE_ variables choose how the fake
// behaves. Tests first wait for a line in a child's error output and only then act on it, because
// the processes run side by side. Most call link_session before serve, since an unlinked home gets
// no bridge.
const std::string BINARY = KELVO_BINARY;

class BridgeCommands : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home()); }
  fs::path home() const { return dir.path() / "home"; }

  // This file is what makes the home count as linked for the tests: without it serve reports that
  // no number is linked and starts no bridge. It must be written before the service starts.
  void link_session() const {
    fs::create_directories(home() / "bridge" / "session");
    std::ofstream(home() / "bridge" / "session" / "creds.json") << R"({"me": {"id": "15550009999:3@s.whatsapp.net"}})";
  }

  // emplace leaves a key that is already there, so a value passed by a test wins over the
  // fixture's default for the same name.
  std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("KELVO_HOME", home().string());
    extra.emplace("KELVO_BRIDGE_DIR", std::string(KELVO_SOURCE_DIR) + "/tests/e2e/fake_bridge");
    extra.emplace("SERVER_PORT", std::to_string(port));
    extra.emplace("MASTER_NUMBER", "+1 555 000 1111");
    return extra;
  }

  // Returns without waiting for the child to get anywhere. Each child has its own log directory,
  // logs1, logs2 and so on, so the output of several children in one test stays apart.
  std::unique_ptr<testing::ChildProcess> start(const std::vector<std::string>& arguments,
                                               const std::map<std::string, std::string>& extra = {}) {
    const fs::path logs = dir.path() / ("logs" + std::to_string(++children));
    fs::create_directories(logs);
    return std::make_unique<testing::ChildProcess>(BINARY, arguments, environment(extra), logs);
  }

  std::unique_ptr<testing::ChildProcess> serve(const std::vector<std::string>& flags = {},
                                               const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> arguments{"serve"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    auto service = start(arguments, extra);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A service that failed to listen is still handed back.
    EXPECT_TRUE(service->wait_for_err("Listening on http://")) << service->err();
    return service;
  }

  // A missing file leaves the count at 0, which is how a test sees that no bridge was ever
  // started. The number covers status as well as run: a run after a status is start 2.
  int starts() const {
    std::ifstream file(home() / "fake-starts");
    int count = 0;
    file >> count;
    return count;
  }

  testing::TempDir dir;
  int port = testing::unused_loopback_port();
  int children = 0;
};

TEST_F(BridgeCommands, ServeStartsTheLinkedBridgeTagsItsLinesAndStopsItAfterTheService) {
  link_session();
  auto service = serve({}, {{"FAKE_BRIDGE_LONG_LINE", "1"}});
  ASSERT_TRUE(service->wait_for_err("| INFO     | Bridge: fake bridge run start 1")) << service->err();
  EXPECT_TRUE(service->wait_for_err("| INFO     | Bridge: a line that is not a log line"));
  // A line longer than the limit is one record, cut; the next line is whole.
  ASSERT_TRUE(service->wait_for_err("| INFO     | Bridge: after the long line\n")) << service->err();
  // Read only after the line that follows the long one has arrived, so the long record is already
  // complete in this copy.
  const std::string logged = service->err();
  EXPECT_THAT(logged, HasSubstr("Bridge: " + std::string(bridge::MAX_LINE_BYTES, 'x') + "\n"));
  size_t records = 0;
  // Stepping one past each match keeps find from returning the same one again. A second match
  // would mean that the rest of the long line was logged as a record of its own.
  for (size_t at = 0; (at = logged.find("Bridge: x", at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(records, 1u);
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(15s), 0) << service->err();
  const std::string err = service->err();
  // Positions in the log stand for order in time: the signal is received, then the bridge stops,
  // then the service reports that it has stopped.
  const size_t received = err.find("Received SIGTERM; stopping");
  const size_t bridge_stopped = err.find("Bridge: fake bridge stopping");
  const size_t stopped = err.find("| INFO     | Stopped");
  ASSERT_NE(bridge_stopped, std::string::npos) << err;
  EXPECT_LT(received, bridge_stopped);
  EXPECT_LT(bridge_stopped, stopped);
}

// The bridge is told where this kelvo serve listens: its socket, and the
// host and port the flags gave in place of the settings'.
TEST_F(BridgeCommands, TheSupervisedBridgeIsToldWhereThisServiceListens) {
  link_session();
  const int flag_port = testing::unused_loopback_port();
  // The flag competes with the fixture's SERVER_PORT, and the socket variable names a path the
  // service does not use. The expected line takes the port from the flag, the host from
  // SERVER_HOST and the socket from the home.
  auto service = serve({"--port", std::to_string(flag_port)},
                       {{"KELVO_SERVICE_SOCKET", "/elsewhere.sock"}, {"SERVER_HOST", "localhost"}});
  ASSERT_TRUE(service->wait_for_err("Bridge: fake bridge run start 1")) << service->err();
  EXPECT_THAT(service->err(), HasSubstr("service=" + (home() / "run" / "kelvo.sock").string() +
                                        " server=localhost:" + std::to_string(flag_port) + "\n"));
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(15s), 0) << service->err();
}

TEST_F(BridgeCommands, ABridgeThatDiesIsStartedAgainWithBackoff) {
  link_session();
  // The first two runs exit with status 3 and the third stays up. The waits of 1 s and then 2 s
  // come before start 3, hence the longer timeout.
  auto service = serve({}, {{"FAKE_BRIDGE_DIES", "2"}});
  ASSERT_TRUE(service->wait_for_err("Bridge: fake bridge run start 3", 15s)) << service->err();
  EXPECT_THAT(service->err(), HasSubstr("The WhatsApp bridge exited with status 3; starting it again in 1 s"));
  EXPECT_THAT(service->err(), HasSubstr("The WhatsApp bridge exited with status 3; starting it again in 2 s"));
}

TEST_F(BridgeCommands, ALoggedOutBridgeIsNotStartedAgain) {
  link_session();
  auto service = serve({}, {{"FAKE_BRIDGE_STATE", "logged_out"}});
  ASSERT_TRUE(service->wait_for_err("The WhatsApp bridge was logged out; run `kelvo bridge link` again")) << service->err();
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(15s), 0);
  // Counted after the service has ended, so a restart at any time before that would show up here.
  EXPECT_EQ(starts(), 1);
}

TEST_F(BridgeCommands, AStateAnEarlierBridgeLeftDoesNotStopTheNext) {
  link_session();
  // The pid is that of this test, a process that is alive but is not the bridge. A supervisor that
  // took the old state for its child's would report a logout instead of starting the bridge again.
  std::ofstream(home() / "bridge" / "status.json") << R"({"pid": )" << getpid() << R"(, "state": "logged_out"})";
  auto service = serve({}, {{"FAKE_BRIDGE_DIES", "1"}});  // the first exits before it writes a state of its own
  ASSERT_TRUE(service->wait_for_err("Bridge: fake bridge run start 2", 15s)) << service->err();
  EXPECT_THAT(service->err(), HasSubstr("The WhatsApp bridge exited with status 3; starting it again in 1 s"));
  EXPECT_THAT(service->err(), Not(HasSubstr("logged out")));
}

TEST_F(BridgeCommands, NoBridgeWithoutALinkOrWithNoBridge) {
  auto unlinked = serve();
  EXPECT_TRUE(unlinked->wait_for_err("No WhatsApp number is linked to this home (run `kelvo bridge link`, or `kelvo bridge setup-cloud`"));
  unlinked->signal(SIGTERM);
  ASSERT_EQ(unlinked->wait(15s), 0);
  // The link is added only once the first service has ended, so the second is kept from starting a
  // bridge by its flag alone. Both use the same home and port and cannot overlap.
  link_session();
  auto left_out = serve({"--no-bridge"});
  EXPECT_TRUE(left_out->wait_for_err("The WhatsApp bridge is left to `kelvo bridge run` (--no-bridge)"));
  left_out->signal(SIGTERM);
  ASSERT_EQ(left_out->wait(15s), 0);
  EXPECT_EQ(starts(), 0);
}

TEST_F(BridgeCommands, OneBridgePerHomeAndStatusKnowsWhichRuns) {
  link_session();
  auto first = start({"bridge", "run"});
  ASSERT_TRUE(first->wait_for_err("fake bridge run start 1")) << first->err();
  // The launcher's own process id, which the refusals and the status below must name as the
  // running bridge.
  const std::string pid = std::to_string(first->pid());
  EXPECT_THAT(first->err(), HasSubstr("pid=" + pid));  // node runs in the launcher's place

  auto second = start({"bridge", "run"});
  ASSERT_EQ(second->wait(10s), 1);
  EXPECT_THAT(second->err(), HasSubstr("kelvo bridge run: another bridge already works on " + home().string() + " (PID " + pid + ")"));

  auto service = serve();  // leaves the running bridge alone
  EXPECT_TRUE(service->wait_for_err("A bridge already runs for this home (PID " + pid + "); kelvo serve leaves it alone"));

  // Status succeeds beside a running bridge, while link, like a second run, is refused with exit
  // code 1.
  auto status = start({"bridge", "status"});
  ASSERT_EQ(status->wait(10s), 0);
  EXPECT_THAT(status->err(), HasSubstr("running_pid=" + pid));

  auto link = start({"bridge", "link", "--pair-code", "+44 7700 900123"});
  ASSERT_EQ(link->wait(10s), 1);
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(10s), 0);
  // The same command as the refused one, so its success shows that only the running bridge stood
  // in the way.
  auto relink = start({"bridge", "link", "--pair-code", "+44 7700 900123"});
  ASSERT_EQ(relink->wait(10s), 0);
  EXPECT_THAT(relink->err(), HasSubstr("args=[--pair-code +44 7700 900123]"));
}

TEST_F(BridgeCommands, AStatusStillRunningKeepsNoBridgeOut) {
  link_session();
  auto status = start({"bridge", "status"}, {{"FAKE_BRIDGE_STATUS_WAITS", "1"}});
  ASSERT_TRUE(status->wait_for_err("fake bridge status start 1")) << status->err();
  auto run = start({"bridge", "run"});
  // Start 2, because the waiting status was counted as start 1. Reaching it shows that the run was
  // not refused while the status was still alive.
  ASSERT_TRUE(run->wait_for_err("fake bridge run start 2")) << run->err();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(10s), 0);
  status->signal(SIGTERM);
  EXPECT_EQ(status->wait(10s), 0);
}

TEST_F(BridgeCommands, TheSupervisedBridgeEndsWhenTheServiceIsKilled) {
  link_session();
  auto service = serve();
  ASSERT_TRUE(service->wait_for_err("Bridge: fake bridge run start 1")) << service->err();
  // SIGKILL cannot be caught, so the service has no chance to stop its bridge; the bridge has to
  // end without being told by it.
  service->signal(SIGKILL);
  service->wait();
  {
    // Blocks until the bridge's lock is free: the orphaned bridge has ended.
    const core::files::UniqueFd lock(::open((home() / "bridge" / "lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(lock.valid());
    // An flock is tied to the open file, and an exclusive one waits for every other holder. A
    // bridge that never ended would leave the test hanging here.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  }
  // The block above has closed its descriptor and so released its lock. Otherwise this would
  // conflict with it, since flock treats separate opens as rivals even within one process.
  EXPECT_TRUE(bridge::SessionLock(home()).held());
}

TEST_F(BridgeCommands, HelpForEveryBridgeCommand) {
  // No session is linked here, so help has to work on an unlinked home too. It goes to standard
  // output with exit code 0, while bridge with no command exits with 2.
  for (const std::string command : {"link", "run", "status", "logout", "setup-cloud"}) {
    auto help = start({"bridge", command, "--help"});
    ASSERT_EQ(help->wait(10s), 0) << command;
    EXPECT_THAT(help->out(), HasSubstr("Usage:")) << command;
  }
  auto bare = start({"bridge"});
  EXPECT_EQ(bare->wait(10s), 2);
}

}  // namespace
}  // namespace kelvo
