// The home's folder of sockets: made private, a looser one tightened, what
// is not a folder of this user's refused; the sockets' paths and their bound.
#include "kelvo/core/local/home_sockets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kelvo/core/http/server.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvo::core::local {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The one LogCapture covers both calls: the first must make the folders without a word, the second
// must log that it narrowed a mode. The paths are compared first because they are computed from
// the home alone, before anything is on disk.
TEST(HomeSockets, TheRunFolderIsMadePrivateAndALooserOneTightened) {
  const testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  EXPECT_EQ(service_socket(home), home / "run" / "kelvo.sock");
  EXPECT_EQ(bridge_socket(home), home / "run" / "bridge.sock");
  const testing::LogCapture log;
  ASSERT_TRUE(prepare_run_folder(home).ok());
  EXPECT_EQ(testing::mode_of(home), 0700u);
  EXPECT_EQ(testing::mode_of(run_folder(home)), 0700u);
  EXPECT_TRUE(log.records().empty());
  // Loosens the folder behind the code's back, as another program could. The second prepare has to
  // find mode 0755 on an existing folder, set it to 0700 and name the old mode in its warning.
  ASSERT_EQ(::chmod(run_folder(home).c_str(), 0755), 0);
  ASSERT_TRUE(prepare_run_folder(home).ok());
  EXPECT_EQ(testing::mode_of(run_folder(home)), 0700u);
  EXPECT_TRUE(log.contains(logging::Level::Warning, run_folder(home).string() + " had mode 0755, so other users could "
                                                                               "reach the home's sockets; it is 0700 now"));
}

TEST(HomeSockets, WhatIsNotAFolderOfItsOwnIsRefused) {
  const testing::TempDir dir;
  const fs::path home = dir.path();
  const fs::path run = run_folder(home);
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // Taken before the link is made, so the last check can tell whether a chmod went through the
  // link to its target.
  const mode_t elsewhere_mode = testing::mode_of(elsewhere);
  // Each row puts something else at the run path and gives the middle part of the message expected
  // for it.
  const struct {
    const char* what;
    std::function<void()> make;
    std::string refusal;
  } cases[] = {
      {"a symbolic link to a folder", [&] { fs::create_directory_symlink(elsewhere, run); }, "is a symbolic link, not a folder"},
      {"a regular file", [&] { testing::write_bytes(run, "x"); }, "is a regular file, not a folder"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(run.c_str(), 0600), 0); }, "is a FIFO, not a folder"},
  };
  for (const auto& c : cases) {
    c.make();
    const Status prepared = prepare_run_folder(home);
    EXPECT_EQ(prepared.code(), Code::IoError) << c.what;
    EXPECT_EQ(prepared.message(), "the folder of the home's sockets, " + run.string() + ", " + c.refusal +
                                      "; remove it (it is made again)")
        << c.what;
    // Frees the name for the next row, whose make would fail on an existing entry. For the link
    // this removes the link and not the folder it points to.
    fs::remove(run);
  }
  EXPECT_EQ(testing::mode_of(elsewhere), elsewhere_mode) << "the link's target is left as it was";
}

TEST(HomeSockets, APathTooLongForASocketIsSaidWithItsLength) {
  // The slash counts too: with a bound of 107 this is 1 + 106 = 107 bytes, the longest path that
  // still fits. The next one is 1 + 107 = 108, one too many.
  const fs::path fits = "/" + std::string(MAX_SOCKET_PATH_BYTES - 1, 'a');
  EXPECT_EQ(socket_path_problem(fits), std::nullopt);
  const fs::path too_long = "/" + std::string(MAX_SOCKET_PATH_BYTES, 'a');
  EXPECT_EQ(socket_path_problem(too_long), "KELVO_HOME is too long for its sockets (the path " + too_long.string() +
                                               " has 108 bytes, at most 107): choose a shorter one");
}

TEST(HomeSockets, ASocketAnswersWhileSomethingListensThere) {
  const testing::TempDir dir;
  const fs::path socket = dir.path() / "s.sock";
  EXPECT_FALSE(socket_answers(socket));
  {
    // The server lives only in this block, so the socket is asked about while it listens and it is
    // gone before the path is written to below.
    http::Server server({});
    ASSERT_EQ(server.start_local(socket), std::nullopt);
    EXPECT_TRUE(socket_answers(socket));
  }
  // A file at the path is not enough for a yes: the answer stays false for a regular file.
  testing::write_bytes(socket, "not a socket");
  EXPECT_FALSE(socket_answers(socket));
}

}  // namespace
}  // namespace kelvo::core::local
