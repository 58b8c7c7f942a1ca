/*
 * Runs small programs written on the spot in place of the real reader, and checks what MediaReader
 * makes of them. It starts the program, hands it the input on stdin and reads back a line of JSON
 * as header, then the payload. Anything that goes wrong on the way must come back as a
 * MediaFailure value with a problem and a detail. The second test looks from the child's side at
 * what it was given: the argument and the input, but neither the key in the environment nor a
 * stray descriptor.
 */
#include "kelvo/core/media/media_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace kelvo::core::media {
namespace {

namespace fs = std::filesystem;

// A reader that is a shell script: how the service copes with a reader that
// hangs, crashes or answers nonsense, whatever the real one would do.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path path = dir / name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0700);
  return path;
}

TEST(MediaReader, AReaderThatFailsIsAFailureValue) {
  const testing::TempDir dir;
  struct Case {
    const char* what;
    std::string body;
    MediaProblem problem;
    std::string detail;
  };
  // The exec rows replace the shell, so the process that is stopped is the sleep or cat itself and
  // no child of it stays behind. The row with status 3 has a good header first, which shows that
  // the exit status counts even then. An outcome the service knows becomes its own problem; one it
  // does not know is a ReaderFailed.
  const std::vector<Case> cases = {
      {"hangs past the deadline", "exec sleep 60", MediaProblem::TooSlow, "longer than 0.3 s"},
      {"crashes", "kill -SEGV $$", MediaProblem::ReaderFailed, "signal 11 (SIGSEGV)"},
      {"answers no header", "echo not json", MediaProblem::ReaderFailed, "no header"},
      {"answers without end", "exec cat /dev/zero", MediaProblem::ReaderFailed, "more than 1000 bytes"},
      {"exits badly after its header", "echo '{\"outcome\": \"ok\"}'; exit 3", MediaProblem::ReaderFailed, "status 3"},
      {"names its failure", "echo '{\"outcome\": \"encrypted\", \"detail\": \"the PDF needs a password\"}'",
       MediaProblem::Encrypted, "the PDF needs a password"},
      {"names a failure there is not", "echo '{\"outcome\": \"exploded\"}'", MediaProblem::ReaderFailed,
       "unknown outcome \"exploded\""},
  };
  for (const Case& c : cases) {
    // Each row overwrites the same script. The 300 ms are the 0.3 s named in the first row's
    // detail.
    const MediaReader reader(script(dir.path(), "reader", c.body), std::chrono::milliseconds(300));
    // The 1000 is the limit on the answer's bytes that the endless row runs into.
    const auto result = reader.run("pdf-text", {}, "input", 1000);
    ASSERT_TRUE(std::holds_alternative<MediaFailure>(result)) << c.what;
    const MediaFailure& failure = std::get<MediaFailure>(result);
    EXPECT_EQ(failure.problem, c.problem) << c.what;
    EXPECT_NE(failure.detail.find(c.detail), std::string::npos) << c.what << ": " << failure.detail;
  }
  // A program that does not exist is reported the same way as one that fails: as a value, not an
  // exception.
  const MediaReader missing(dir.path() / "no-such-reader");
  const auto result = missing.run("pdf-text", {}, "input", 1000);
  ASSERT_TRUE(std::holds_alternative<MediaFailure>(result));
  EXPECT_NE(std::get<MediaFailure>(result).detail.find("cannot be started"), std::string::npos);
}

TEST(MediaReader, TheReaderGetsTheInputAndArgumentsButNoKeyAndNoOtherDescriptor) {
  const testing::TempDir dir;
  ::setenv("GROQ_API_KEYS", "gsk_secret", 1);
  // In Python, which leaves no descriptor of its own open once started.
  const fs::path path = dir.path() / "reader.py";
  // The script reports in its header what it can see: the key or none, its second argument and
  // every open descriptor below 256. The flush sends the header before the payload goes to the
  // buffer underneath print, or the two could come out in the wrong order.
  std::ofstream(path) << "#!/usr/bin/python3\n"
                         "import json, os, sys\n"
                         "def is_open(fd):\n"
                         "    try:\n"
                         "        os.fstat(fd)\n"
                         "        return True\n"
                         "    except OSError:\n"
                         "        return False\n"
                         "fds = [fd for fd in range(256) if is_open(fd)]\n"
                         "print(json.dumps({'outcome': 'ok', 'key': os.environ.get('GROQ_API_KEYS', 'none'),\n"
                         "                  'argument': sys.argv[2], 'fds': fds}))\n"
                         "sys.stdout.flush()\n"
                         "sys.stdout.buffer.write(sys.stdin.buffer.read())\n";
  chmod(path.c_str(), 0700);
  const MediaReader reader(path);
  // A descriptor of the service that its author forgot to mark close-on-exec.
  const int forgotten = ::open("/dev/null", O_RDONLY);
  // Both the key in the environment and the extra descriptor exist while the reader runs; they are
  // taken back right after, before any check can leave the test.
  const auto result = reader.run("picture", {"1234"}, "the bytes", 1000);
  ::close(forgotten);
  ::unsetenv("GROQ_API_KEYS");
  ASSERT_TRUE(std::holds_alternative<ReaderAnswer>(result)) << std::get<MediaFailure>(result).detail;
  const ReaderAnswer& answer = std::get<ReaderAnswer>(result);
  EXPECT_EQ(answer.header["key"], "none");
  EXPECT_EQ(answer.header["argument"], "1234");
  // Only stdin, stdout and stderr. The descriptor opened above without O_CLOEXEC would be
  // inherited by a plain fork and exec and show up here.
  EXPECT_EQ(answer.header["fds"], Json::parse("[0, 1, 2]"));
  EXPECT_EQ(answer.payload, "the bytes");
}

}  // namespace
}  // namespace kelvo::core::media
