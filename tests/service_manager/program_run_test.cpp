// Running systemctl's stand-ins: what a program printed on each output and
// how it ended, its output kept to a bound, and one that does not end is
// ended at the limit, with what it started.
#include "kelvo/service_manager/program_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <thread>

#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace kelvo::service_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Result<ProgramOutput> shell(const std::string& script, std::chrono::milliseconds limit = 30s) {
  return run_program("/bin/sh", {"-c", script}, limit);
}

TEST(ProgramRun, KeepsBothOutputsAndTheExitStatus) {
  const auto run = shell("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(shell("kill -9 $$")->exit_code, -1) << "ended by a signal";
  EXPECT_EQ(shell("read line; echo \"[$line]\"")->out, "[]\n") << "standard input is /dev/null";
}

TEST(ProgramRun, KeepsAtMostTheBoundOfOutput) {
  const auto run = shell("head -c 1000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 0) << "read to its end, not cut off";
  EXPECT_EQ(run->out, std::string(MAX_OUTPUT_BYTES, 'x'));
}

// Whether the process runs (a zombie waiting for its parent counts as ended).
bool runs(pid_t pid) {
  const std::string stat = kelvo::testing::read_bytes("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t state = stat.rfind(") ");
  return state != std::string::npos && stat[state + 2] != 'Z';
}

// Waits for the process to end, as a killed one does once the kernel gets to it.
bool ends(pid_t pid) {
  const auto guard = std::chrono::steady_clock::now() + kelvo::testing::HANG_GUARD;
  while (runs(pid)) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ProgramRun, AProgramThatDoesNotEndIsEndedAtTheLimitWithWhatItStarted) {
  kelvo::testing::TempDir dir;
  const std::string started = (dir.path() / "started").string();
  // With its outputs open, and closed; each leaves a child of its own behind.
  for (const std::string& script : {"sleep 600 & echo $! > " + started + "; wait",
                                   "exec >&- 2>&-; sleep 600 & echo $! > " + started + "; wait"}) {
    const auto run = shell(script, 200ms);
    ASSERT_FALSE(run.ok()) << script;
    EXPECT_EQ(run.code(), Code::Unavailable);
    EXPECT_THAT(run.status().message(), HasSubstr("/bin/sh did not end within"));
    const pid_t child = std::stoi(kelvo::testing::read_bytes(started));
    EXPECT_TRUE(ends(child)) << script;
  }
  EXPECT_EQ(run_program("/no/such/program", {}, 1s).code(), Code::Unavailable);
}

}  // namespace
}  // namespace kelvo::service_manager
