// The home's token: made once, private, read back as written; what is not
// a token of its own refused, never shown.
#include "kelvo/core/local/local_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <vector>

#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvo::core::local {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Follows one home through its states: reading alone never creates the token, the first ensure
// writes it, and later calls of either kind give back the same value.
TEST(LocalToken, MadeOnceAsSixtyFourHexCharactersOfMode0600) {
  const testing::TempDir dir;
  EXPECT_EQ(read_local_token(dir.path()).code(), Code::NotFound);
  const auto made = ensure_local_token(dir.path());
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_THAT(*made, MatchesRegex("[0-9a-f]{64}"));
  // Compared byte for byte with the returned value, so a newline at the end of the file would
  // show.
  EXPECT_EQ(testing::read_bytes(local_token_file(dir.path())), *made) << "no newline";
  EXPECT_EQ(testing::mode_of(local_token_file(dir.path())), 0600u);
  EXPECT_EQ(ensure_local_token(dir.path()).value(), *made);
  EXPECT_EQ(read_local_token(dir.path()).value(), *made);
  // Counts what is in the folder after all the calls; a temporary file left behind would make it
  // two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";

  const testing::TempDir other;
  // A second home gets a token of its own, so the value is neither fixed nor derived from
  // something both homes share.
  EXPECT_NE(ensure_local_token(other.path()).value(), *made);
}

// Eight threads race to create the token in one empty folder. Each must return what ended up in
// the file, so a loser has to give up its own value and read the winner's.
TEST(LocalToken, CreatorsAtOnceAllReadTheOneThatWon) {
  const testing::TempDir dir;
  std::vector<std::future<Result<std::string>>> creators;
  // With launch::async each call gets its own thread; the default policy could run them one after
  // another and there would be no race.
  for (int i = 0; i < 8; ++i) {
    creators.push_back(std::async(std::launch::async, [&dir] { return ensure_local_token(dir.path()); }));
  }
  std::set<std::string> seen;
  // A set keeps equal strings once, so a size of 1 means all eight agreed.
  for (auto& creator : creators) seen.insert(creator.get().value());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(testing::read_bytes(local_token_file(dir.path())), *seen.begin());
}

TEST(LocalToken, BlanksAroundItAreToleratedALooseModeTightened) {
  const testing::TempDir dir;
  const std::string token(64, 'a');
  const fs::path file = local_token_file(dir.path());
  // A blank before and a newline after, as an editor or echo would leave them. The value read must
  // be the 64 characters alone.
  testing::write_bytes(file, " " + token + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const testing::LogCapture log;
  EXPECT_EQ(read_local_token(dir.path()).value(), token);
  EXPECT_EQ(testing::mode_of(file), 0600u);
  // Exactly one warning: the blanks are accepted silently and only the mode is worth a record.
  ASSERT_EQ(log.messages(logging::Level::Warning).size(), 1u);
  EXPECT_THAT(log.messages(logging::Level::Warning)[0],
              HasSubstr(file.string() + " could be read by other users (mode 0644); it is 0600 now"));
  EXPECT_THAT(log.messages(logging::Level::Warning)[0], Not(HasSubstr(token)));
}

// A file of mode 0600, as the home's files are.
void write_private(const fs::path& file, const std::string& bytes) {
  // With the mode already 0600 there is nothing to tighten, so a row fails for its contents alone.
  testing::write_bytes(file, bytes);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LocalToken, WhatIsNotATokenOfItsOwnIsRefusedAndKept) {
  const testing::TempDir dir;
  const fs::path file = local_token_file(dir.path());
  // 60 + 4 = 64 characters, the right length, so only the z's make it wrong. The first 20 are
  // looked for in the messages below.
  const std::string secret = std::string(60, 'b') + "zzzz";
  const fs::path target = dir.path() / "target";
  // A valid token of the right mode, so the link to it is refused for being a link and not for
  // what it leads to.
  write_private(target, std::string(64, 'c'));
  // The first three rows are the wrong kind of entry and give IoError; the last three are regular
  // files with wrong contents and give Corrupt. A plain open of a FIFO that has no writer would
  // block, so that row hangs if the kind is not found out first.
  const struct {
    const char* what;
    std::function<void()> make;
    Code code;
    std::string refusal;
  } cases[] = {
      {"a symbolic link to a token", [&] { fs::create_symlink(target, file); }, Code::IoError,
       file.string() + " is a symbolic link, not the home's token"},
      {"a directory", [&] { fs::create_directory(file); }, Code::IoError, file.string() + " is a directory, not the home's token"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, Code::IoError,
       file.string() + " is a FIFO, not the home's token"},
      {"not hex", [&] { write_private(file, secret); }, Code::Corrupt,
       file.string() + " does not hold a token (64 hex characters)"},
      {"too short", [&] { write_private(file, std::string(63, 'a')); }, Code::Corrupt,
       file.string() + " does not hold a token"},
      {"empty", [&] { write_private(file, ""); }, Code::Corrupt, file.string() + " does not hold a token"},
  };
  for (const auto& c : cases) {
    c.make();
    // The reader runs first, then the creator, on the same entry. The creator must refuse with the
    // same words and not write a new token over what it found.
    for (const auto& result : {read_local_token(dir.path()), ensure_local_token(dir.path())}) {
      EXPECT_EQ(result.code(), c.code) << c.what;
      EXPECT_THAT(result.status().message(), HasSubstr(c.refusal)) << c.what;
      EXPECT_THAT(result.status().message(), HasSubstr("remove it, and kelvo serve writes a new one")) << c.what;
      EXPECT_THAT(result.status().message(), Not(HasSubstr(secret.substr(0, 20)))) << c.what;
    }
    // symlink_status looks at the entry itself, so for the link this asks about the link and not
    // its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << c.what << ": left as it was";
    // Each make needs the name to be free; the directory can go this way because it is empty.
    fs::remove(file);
  }
  EXPECT_EQ(testing::read_bytes(target), std::string(64, 'c'));
}

}  // namespace
}  // namespace kelvo::core::local
