// The home's bridge lock and the pieces that find and follow the bridge's
// program: one holder at a time, told by PID; node found on PATH; the
// child's log lines re-tagged at their own level.
#include "kelvo/bridge/session_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kelvo/bridge/program.h"
#include "kelvo/bridge/supervisor.h"
#include "kelvo/core/logging/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvo::bridge {
namespace {

namespace fs = std::filesystem;
using core::logging::Level;

// Gives the permission bits alone, without the file type. If stat fails the zeroed struct stays as
// it was and the result is 0, which no expectation here accepts.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SessionLock, OneHolderAtATimeToldByPid) {
  testing::TempDir home;
  // The optional lets the test destroy this lock halfway through while the others live on; it is
  // built in place, so the lock need not be movable.
  std::optional<SessionLock> first(std::in_place, home.path());
  ASSERT_TRUE(first->held()) << first->problem();
  EXPECT_EQ(mode_of(home.path() / "bridge"), 0700u);
  EXPECT_EQ(mode_of(home.path() / "bridge" / "lock"), 0600u);

  const SessionLock second(home.path());
  EXPECT_FALSE(second.held());
  // Both locks are in this process, so the PID is the test's own. The refusal also shows that the
  // lock holds between two objects of one process, not just between processes.
  EXPECT_EQ(second.holder(), getpid());

  first.reset();  // as when the holder dies: the kernel lets go
  const SessionLock third(home.path());
  EXPECT_TRUE(third.held());
}

TEST(SessionLock, AHomeThatCannotHoldTheFolderIsAProblemNotAHolder) {
  testing::TempDir home;
  // The temporary stream closes at the end of the statement, so the plain file exists before the
  // lock tries to use that name as a folder.
  std::ofstream(home.path() / "bridge") << "a file where the folder belongs";
  const SessionLock lock(home.path());
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(lock.holder());
  EXPECT_NE(lock.problem().find("is not a directory"), std::string::npos) << lock.problem();
}

TEST(BridgeProgram, NodeIsTheFirstExecutableOnPath) {
  testing::TempDir dirs;
  const fs::path plain = dirs.path() / "a";
  const fs::path runnable = dirs.path() / "b";
  fs::create_directories(plain);
  fs::create_directories(runnable);
  // A file made by a stream gets no execute permission, so this one has the right name but cannot
  // be run.
  std::ofstream(plain / "node") << "not executable";
  std::ofstream(runnable / "node") << "#!/bin/sh\n";
  fs::permissions(runnable / "node", fs::perms::owner_all);
  // The search passes over the file in the first folder and the empty entry between the two
  // colons, and still reaches the second folder.
  EXPECT_EQ(find_on_path("node", plain.string() + "::" + runnable.string()), runnable / "node");
  EXPECT_EQ(find_on_path("node", plain.string()), std::nullopt);
}

TEST(BridgeProgram, ALinkedSessionAndTheStateItLeft) {
  testing::TempDir home;
  EXPECT_FALSE(has_linked_session(home.path()));
  EXPECT_EQ(last_bridge_state(home.path(), 7), "");
  fs::create_directories(home.path() / "bridge" / "session");
  std::ofstream(home.path() / "bridge" / "session" / "creds.json") << "{}";
  EXPECT_TRUE(has_linked_session(home.path()));
  const struct {
    std::string status;
    std::string state_of_7;
  } cases[] = {
      {R"({"pid": 7, "state": "logged_out"})", "logged_out"},
      {R"({"pid": 8, "state": "logged_out"})", ""},  // another process's
      {R"({"state": "logged_out"})", ""},
      {R"({"pid": "7", "state": "logged_out"})", ""},
      {R"({"pid": 7, "state": 3})", ""},
      {R"({"state": )", ""},
  };
  // Each row overwrites the status file of the one before. PID 7 is asked for throughout, so the
  // state comes back only when the file holds the number 7, not the text "7", and a state that is
  // text.
  for (const auto& c : cases) {
    std::ofstream(home.path() / "bridge" / "status.json") << c.status;
    EXPECT_EQ(last_bridge_state(home.path(), 7), c.state_of_7) << c.status;
  }
  // Not a file to read: no state, and no wait for a writer.
  fs::remove(home.path() / "bridge" / "status.json");
  // mkfifo fails on an existing path, hence the removal first. An ordinary open for reading would
  // block here until something opened the FIFO to write.
  ASSERT_EQ(mkfifo((home.path() / "bridge" / "status.json").c_str(), 0600), 0);
  EXPECT_EQ(last_bridge_state(home.path(), 7), "");
}

TEST(BridgeSupervisor, TheChildsLinesKeepTheirLevelTaggedAsTheBridges) {
  // Only the first two separators split a line, so "a | b" stays whole as the message. A line with
  // an unknown level or no such layout is kept entire, at Info.
  const struct {
    std::string line;
    Level level;
    std::string message;
  } cases[] = {
      {"2026-12-30 15:12:25.123 | SUCCESS  | Connected to WhatsApp as +1555", Level::Success, "Bridge: Connected to WhatsApp as +1555"},
      {"2026-12-30 15:12:25.123 | WARNING  | a | b", Level::Warning, "Bridge: a | b"},
      {"2026-12-30 15:12:25.123 | LOUD     | x", Level::Info, "Bridge: 2026-12-30 15:12:25.123 | LOUD     | x"},
      {"node: bad option", Level::Info, "Bridge: node: bad option"},
  };
  // A new capture for each row keeps the count at one and index 0 on that row's record.
  for (const auto& c : cases) {
    testing::LogCapture capture;
    log_child_line(c.line);
    ASSERT_EQ(capture.records().size(), 1u) << c.line;
    EXPECT_EQ(capture.records()[0].level, c.level) << c.line;
    EXPECT_EQ(capture.records()[0].message, c.message);
  }
}

}  // namespace
}  // namespace kelvo::bridge
