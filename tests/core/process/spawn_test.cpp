#include "kelvo/core/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "kelvo/core/files/file_guard.h"

namespace kelvo::core::process {
namespace {

// What the child says of itself: its process group, its blocked signals,
// what its standard input holds, and the environment it was given.
TEST(Spawn, TheChildGetsItsOwnGroupNoBlockedSignalsAndOnlyWhatItWasGiven) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);  // as the service blocks its stop signals

  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  files::UniqueFd read_end(ends[0]);
  files::UniqueFd write_end(ends[1]);
  const auto pid = spawn({"/bin/sh", "-c",
                          "echo group=$(($(cut -d' ' -f5 /proc/$$/stat) == $$)); grep SigBlk /proc/$$/status; "
                          "echo input=$(cat | wc -c); echo given=$ONLY_THIS"},
                         {"ONLY_THIS=yes"}, {.output = write_end.get()});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(pid.ok()) << pid.status().message();
  write_end.reset();
  std::string said;
  std::array<char, 256> buffer{};
  for (ssize_t n; (n = ::read(read_end.get(), buffer.data(), buffer.size())) > 0;) said.append(buffer.data(), n);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(said, "group=1\nSigBlk:\t0000000000000000\ninput=0\ngiven=yes\n");

  const auto missing = spawn({"/nonexistent/program"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "No such file or directory");
}

}  // namespace
}  // namespace kelvo::core::process
