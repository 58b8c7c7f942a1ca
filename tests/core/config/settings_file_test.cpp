// The settings file as a clumsy or hostile file system holds it: links,
// things that are not files, huge files, loose directories, killed writers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/logging/log.h"
#include "support/log_capture.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::core::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every entry of the directory but the ones named.
std::vector<std::string> others_in(const fs::path& dir, const std::set<std::string>& expected) {
  // Lists only surplus names: an expected entry that is absent goes unnoticed, so a test that
  // needs one to exist must check that separately.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (expected.count(name) == 0) found.push_back(name);
  }
  return found;
}

// Turns a SettingsError into its text so that a test can compare it. Any other exception passes
// through and fails the test, and a call that succeeds yields "no error", which matches none of
// the expected messages.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "no error";
}

// The members build on each other in declaration order: home needs dir, file needs home, and
// written needs document, so they cannot be reordered. Neither home nor config.json exists when a
// test starts; a test that needs them creates them first.
class SettingsFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path file = settings_file(home);
  const Json document{{"MASTER_NUMBER", "1"}, {"GROQ_API_KEYS", {"gsk_0123456789abcdef"}}};
  // The exact bytes a successful write must leave: JSON indented by two spaces, plus a final
  // newline.
  const std::string written = document.dump(2) + "\n";
};

// What stands where config.json should be. Reading and writing refuse it
// alike, with one line that says what it is, and leave it as it was.
TEST_F(SettingsFileTest, WhatIsNotASettingsFileIsRefusedAndLeftAlone) {
  fs::create_directories(home);
  // Each case builds one obstacle at the path of config.json and gives the start of the message
  // expected for it. The size case counts the whole file: 19 bytes before the digits, 1048576
  // digits and 2 bytes after them make the 1048597 in the message.
  const struct {
    const char* name;
    std::function<void()> make;
    std::string problem;
  } cases[] = {
      {"directory", [&] { fs::create_directory(file); }, ": is a directory, not a settings file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, ": is a FIFO, not a settings file"},
      {"device", [&] { fs::create_symlink("/dev/zero", file); }, ": is a character device, not a settings file"},
      {"dangling link", [&] { fs::create_symlink(home / "gone.json", file); },
       ": is a symbolic link to " + (home / "gone.json").string() + ", which does not exist"},
      {"link loop", [&] { fs::create_symlink(file, file); }, ": is a symbolic link that loops"},
      {"over 1 MiB", [&] { testing::write_bytes(file, "{\"MASTER_NUMBER\": \"" + std::string(MAX_SETTINGS_FILE_BYTES, '1') + "\"}"); },
       ": is 1048597 bytes, larger than the 1 MiB a settings file may be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    struct stat before {};
    // An ASSERT inside a make lambda leaves only that lambda, so this check also stops the test if
    // nothing was created. lstat looks at a link itself, which lets the dangling and looping links
    // be examined at all.
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    EXPECT_THAT(error_of([&] { read_settings_file(file); }), StartsWith(file.string() + c.problem));
    EXPECT_THAT(error_of([&] { write_settings_file(home, document); }), StartsWith(file.string() + c.problem));
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    // The same inode shows that nothing was renamed over the entry, and the same modification time
    // that it was not written to, as far as whole seconds can tell.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
    EXPECT_EQ(others_in(home, {"config.json"}), std::vector<std::string>{});
    // The next case needs the path free. remove_all deletes a symbolic link itself and does not
    // follow it, so /dev/zero is not touched.
    fs::remove_all(file);
  }
}

TEST_F(SettingsFileTest, ALinkIsFollowedAndItsTargetReplacedInPlace) {
  const fs::path elsewhere = dir.path() / "dotfiles";
  fs::create_directories(elsewhere);
  fs::create_directories(home);
  testing::write_bytes(elsewhere / "kelvo.json", R"({"MASTER_NUMBER": "old", "SERVER_PORT": 8123})");
  // A relative link target is resolved from the directory that holds the link, here home, and not
  // from the working directory of the test.
  fs::create_symlink("../dotfiles/kelvo.json", file);
  EXPECT_EQ(read_settings_file(file)["SERVER_PORT"], 8123);

  write_settings_file(home, document);
  EXPECT_TRUE(fs::is_symlink(file)) << "the link stays a link";
  EXPECT_EQ(testing::read_bytes(elsewhere / "kelvo.json"), written);
  EXPECT_EQ(testing::mode_of(elsewhere / "kelvo.json"), 0600u);
  // Both directories are searched for leftovers, since a temporary file could be left beside the
  // link or beside its target.
  EXPECT_EQ(others_in(elsewhere, {"kelvo.json"}), std::vector<std::string>{});
  EXPECT_EQ(others_in(home, {"config.json"}), std::vector<std::string>{});
}

TEST_F(SettingsFileTest, HomeIsCreatedPrivateAndAnExistingOneKeepsItsMode) {
  write_settings_file(home, document);
  EXPECT_EQ(testing::mode_of(home), 0700u);
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::read_bytes(file), written);

  // Each of these modes gives group or others some access, so each must bring a warning, even
  // 0711, which allows entry but no listing. The sticky bit in 01777 has to survive the write as
  // well.
  for (const mode_t mode : {0755, 01777, 0711, 0750}) {
    const testing::TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), mode), 0);
    write_settings_file(shared.path(), document);
    EXPECT_EQ(testing::mode_of(shared.path()), mode) << "the owner's directory keeps its mode";
    const auto warning = files::loose_mode_warning(shared.path());
    ASSERT_TRUE(warning);
    EXPECT_THAT(*warning, StartsWith(shared.path().string() + " can be read or entered by other users"));
    EXPECT_THAT(*warning, HasSubstr("`chmod 700 " + shared.path().string() + "`"));
  }
  const testing::TempDir private_home;
  ASSERT_EQ(::chmod(private_home.path().c_str(), 0700), 0);
  EXPECT_FALSE(files::loose_mode_warning(private_home.path()));
  // A path that does not exist gives no warning, just like a directory with mode 0700.
  EXPECT_FALSE(files::loose_mode_warning(private_home.path() / "missing"));

  testing::write_bytes(dir.path() / "plain", "x");
  EXPECT_THAT(error_of([&] { write_settings_file(dir.path() / "plain", document); }),
              StartsWith((dir.path() / "plain").string() + ": is not a directory (it is a regular file)"));
}

// A killed run may have left temporary files holding the whole document: the
// next write removes those of its own pattern, and nothing else.
TEST_F(SettingsFileTest, StaleTemporaryFilesOfOurPatternAreRemoved) {
  fs::create_directories(home);
  for (const char* name : {".config.json.a1B2c3", ".config.json.ZZZZZZ"}) testing::write_bytes(home / name, written);
  // Near misses of the pattern, a leading dot and six letters or digits after ".config.json.":
  // eight characters, punctuation among the six, and no leading dot. The name ending in dir123
  // fits the pattern but will be a directory, so the name alone must not decide what is removed.
  const std::set<std::string> kept = {".config.json.toolong7", ".config.json.ab-cd!", "config.json.abcdef", "notes.txt",
                                      ".config.json.dir123"};
  for (const auto& name : kept) testing::write_bytes(home / name, "mine");
  // The loop above made a plain file under this name too; it has to go before a directory can take
  // its place.
  fs::remove(home / ".config.json.dir123");
  fs::create_directory(home / ".config.json.dir123");
  std::set<std::string> expected = kept;
  expected.insert("config.json");

  write_settings_file(home, document);
  EXPECT_EQ(others_in(home, expected), std::vector<std::string>{});
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(home / name)) << name;
  EXPECT_EQ(testing::read_bytes(file), written);
}

TEST_F(SettingsFileTest, AValueThatCannotBeWrittenLeavesEverythingAsItWas) {
  fs::create_directories(home);
  testing::write_bytes(file, "{}\n");
  // The byte 0xff cannot occur in UTF-8, so the document fails when it is turned into text. The
  // old file must survive this, and no temporary file may remain.
  const Json bad{{"MASTER_NUMBER", "+1 \xff 555"}};
  EXPECT_EQ(error_of([&] { write_settings_file(home, bad); }), file.string() + ": cannot be written: a value is not valid UTF-8");
  EXPECT_EQ(testing::read_bytes(file), "{}\n");
  EXPECT_EQ(others_in(home, {"config.json"}), std::vector<std::string>{});
}

TEST_F(SettingsFileTest, UnwritableHomeIsAnErrorAndTheOldFileStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory anyway";
  fs::create_directories(home);
  testing::write_bytes(file, "{}\n");
  // Mode 0500 still lets the owner read and enter home but not create or rename entries there. The
  // old file's own mode is unchanged, so the refusal comes from the directory.
  ASSERT_EQ(::chmod(home.c_str(), 0500), 0);
  EXPECT_THAT(error_of([&] { write_settings_file(home, document); }), StartsWith(file.string() + ": cannot be written: "));
  // Write permission is restored before the test ends, so that the temporary directory can be
  // cleaned up. The check above is an EXPECT, which lets this line run even when that check fails.
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  EXPECT_EQ(testing::read_bytes(file), "{}\n");
}

// A disk that refuses at any step of the write, whoever runs the test: the
// old file stays byte for byte, and no copy of the new one is left beside it.
TEST_F(SettingsFileTest, AWriteThatFailsAtAnyStepLeavesTheOldFileAndNoCopy) {
  // Breaks one chosen step and passes the others on to the real FileWrites, so the steps before
  // the failure really happen on disk and leave something to clean up.
  struct FailingWrites final : files::FileWrites {
    const char* fails;
    int error;
    std::optional<int> write_all(int fd, std::string_view bytes) const override {
      // This step reports its error number as the return value, whereas sync and rename return -1
      // and leave the number in errno.
      if (std::string_view(fails) == "write") return error;
      return FileWrites::write_all(fd, bytes);
    }
    int sync(int fd) const override {
      if (std::string_view(fails) != "sync") return FileWrites::sync(fd);
      errno = error;
      return -1;
    }
    int rename(const char* from, const char* to) const override {
      if (std::string_view(fails) != "rename") return FileWrites::rename(from, to);
      errno = error;
      return -1;
    }
  };
  // A failed rename is worded differently, "cannot be replaced", because by then the new content
  // has been written and synced; failures before that say "cannot be written".
  const struct {
    const char* fails;
    int error;
    std::string said;
  } cases[] = {
      {"write", ENOSPC, ": cannot be written: No space left on device"},
      {"sync", EIO, ": cannot be written: Input/output error"},
      {"rename", EROFS, ": cannot be replaced: Read-only file system"},
  };
  fs::create_directories(home);
  testing::write_bytes(file, "{\"MASTER_NUMBER\": \"old\"}\n");
  for (const auto& c : cases) {
    FailingWrites writes;
    writes.fails = c.fails;
    writes.error = c.error;
    EXPECT_EQ(error_of([&] { write_settings_file(home, document, writes); }), file.string() + c.said) << c.fails;
    EXPECT_EQ(testing::read_bytes(file), "{\"MASTER_NUMBER\": \"old\"}\n") << c.fails;
    EXPECT_EQ(others_in(home, {"config.json"}), std::vector<std::string>{}) << c.fails;
  }
}

}  // namespace
}  // namespace kelvo::core::config
