// kelvo backup: what goes into the archive and what never does, the
// archive's mode, the round trip into a fresh home file by file, and the
// refusals that leave nothing behind.
#include "kelvo/backup/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "kelvo/backup/restore.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/storage/database.h"
#include "support/backup_home.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Keeps the archive's own order, so a comparison with a list checks the order of entries as well
// as their names.
std::vector<std::string> paths_in(const fs::path& archive) {
  std::vector<std::string> paths;
  for (const auto& entry : testing::read_entries(archive)) paths.push_back(entry.path);
  return paths;
}

TEST(Backup, HoldsTheHomesStateAndNeverItsLocksSocketsOrWritesUnderWay) {
  kelvo::testing::TempDir dir;
  testing::make_home(dir.path() / "home", "Jarvis");
  const auto summary = take_backup(dir.path() / "home", dir.path() / "home.tar");
  ASSERT_TRUE(summary.ok()) << summary.status().message();
  EXPECT_EQ(kelvo::testing::mode_of(dir.path() / "home.tar"), 0600u);
  // The whole list is compared, so an extra entry fails the test just as a missing one does. The
  // database must come first and the manifest last.
  EXPECT_EQ(paths_in(dir.path() / "home.tar"),
            (std::vector<std::string>{"kelvo.db", "config.json", "local.token", "bridge", "bridge/cloud",
                                      "bridge/cloud/seen.log", "bridge/session", "bridge/session/creds.json",
                                      "bridge/session/pre-key-1.json", "bridge/spool", "bridge/spool/0000000000000001.audio",
                                      "bridge/spool/0000000000000001.json", "bridge/spool/rejected",
                                      "bridge/spool/rejected/0000000000000000.json", "manifest.json"}));
  // The manifest's version is the number of migrations, so adding a migration needs no change
  // here.
  EXPECT_EQ(summary->manifest.schema_version, static_cast<int>(core::storage::schema_migrations().size()));
  EXPECT_EQ(summary->manifest.home, (dir.path() / "home").string());
  // The two entries are the home itself and home.tar.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "no temporary file left";
}

// Compares the two homes as trees of paths, after taking out what a backup omits or changes; the
// database is checked by its contents instead.
TEST(Backup, RestoredIntoAFreshHomeEveryFileComesBackWithItsOwnerModes) {
  kelvo::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  testing::make_home(home, "Jarvis");
  ::chmod((home / "local.token").c_str(), 0644);  // a loose file comes back with its owner's bits alone
  ASSERT_TRUE(take_backup(home, dir.path() / "b.tar").ok());
  const fs::path fresh = dir.path() / "fresh";
  const auto restored = restore_backup(dir.path() / "b.tar", fresh, false);
  ASSERT_TRUE(restored.ok()) << restored.status().message();
  EXPECT_FALSE(restored->kept);

  testing::Tree before = testing::tree_of(home);
  testing::Tree after = testing::tree_of(fresh);
  // 0644 keeps only its owner bits: 0644 & 0700 = 0600.
  EXPECT_EQ(after.at("local.token").mode, 0600u);
  EXPECT_EQ(after.at("bridge").mode, 0700u);
  // The restore holds the locks while it works; they stay, as a kelvo serve leaves them.
  EXPECT_EQ(after.erase("kelvo.lock") + after.erase("bridge/lock"), 2u);
  // Most of these paths are state that the archive leaves out. The last two are in the archive but
  // may differ: kelvo.db is compared through its stores below, and local.token went from 0644 to
  // 0600, which was checked above.
  for (const std::string left_out : {"bridge/lock", "bridge/status.json", "bridge/kelvo.sock", "bridge/session.linking",
                                     "bridge/session.linking/creds.json", "bridge/session/.creds.json.4242.1.tmp",
                                     "bridge/session/link", "run", "run/kelvo.sock", "kelvo.db", "local.token"}) {
    before.erase(left_out);
    after.erase(left_out);
  }
  // Whatever is left must match in full, so a file added to the test home must either be restored
  // unchanged or be named in the list above.
  EXPECT_EQ(after, before);

  // Opening the restored file and reading an identity and a message back shows that the copy is a
  // working database, not just a file of the right name.
  core::storage::Database database(core::storage::database_file(fresh));
  EXPECT_EQ(core::identity::IdentityStore(database).get_identity()["bot_name"], "Jarvis");
  const auto history = core::memory::MemoryStore(database, 20).get_history("123");
  // Must stop the test on failure, since the next line reads the first element.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].content, "hello Jarvis");
}

// The cases share one output directory, so a partial archive left by one refusal would also show
// up in the checks of those after it.
TEST(Backup, RefusalsNameTheProblemAndLeaveNothingBehind) {
  kelvo::testing::TempDir dir;
  const fs::path empty = dir.path() / "empty";
  const fs::path broken = dir.path() / "broken";
  const fs::path good = dir.path() / "good";
  const fs::path out = dir.path() / "out";
  fs::create_directories(empty);
  fs::create_directories(broken);
  // 4096 bytes of 'x' have no SQLite header, so the file is there but cannot be read as a
  // database.
  kelvo::testing::write_bytes(broken / "kelvo.db", std::string(4096, 'x'));
  testing::make_home(good, "K");
  fs::create_directories(out);
  // The one file in `out`: it is the name clash for the third case and the reason why the tree's
  // size stays 1.
  kelvo::testing::write_bytes(out / "taken.tar", "x");
  const struct {
    fs::path home;
    fs::path archive;
    Code code;
    std::string words;
  } cases[] = {
      {empty, out / "b.tar", Code::NotFound, "holds no kelvo.db: there is nothing to back up"},
      {broken, out / "b.tar", Code::Corrupt, "kelvo.db cannot be copied"},
      {good, out / "taken.tar", Code::InvalidInput, "already exists"},
      {good, dir.path() / "no dir" / "b.tar", Code::InvalidInput, "is not there"},
  };
  // Each case checks the code and part of the message, then that `out` still holds a single entry.
  for (const auto& c : cases) {
    const auto taken = take_backup(c.home, c.archive);
    ASSERT_FALSE(taken.ok()) << c.words;
    EXPECT_EQ(taken.code(), c.code) << taken.status().message();
    EXPECT_THAT(taken.status().message(), HasSubstr(c.words));
    EXPECT_EQ(testing::tree_of(out).size(), 1u) << "only the file that was there: " << c.words;
  }
}

// Sets the process's time zone to fixed values so that the expected names do not depend on the
// machine, and puts the old one back at the end.
TEST(BackupName, IsTheLocalTimeToTheSecondAndADirectoryTakesIt) {
  using namespace std::chrono;
  // 15:12:25 UTC, which is 20:12:25 in Karachi: hence 201225 in the first name and 151225 in the
  // second.
  const auto at = sys_days{year{2026} / 12 / 30} + hours{15} + minutes{12} + seconds{25};
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  const char* zone = std::getenv("TZ");
  const std::optional<std::string> was = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
  setenv("TZ", "Asia/Karachi", 1);
  // Makes the C library take up the new TZ; it is needed after each change.
  tzset();
  EXPECT_EQ(default_archive_name(at), "kelvo-backup-20261230-201225.tar") << "local time, UTC+5";
  setenv("TZ", "UTC", 1);
  tzset();
  kelvo::testing::TempDir dir;
  // An existing directory gets the default name added; a path that is no directory, as on the next
  // line, is used as given.
  EXPECT_EQ(archive_path(dir.path(), at), dir.path() / "kelvo-backup-20261230-151225.tar");
  EXPECT_EQ(archive_path(dir.path() / "mine.tar", at), dir.path() / "mine.tar");
  // An unset TZ is removed again rather than set to an empty string, which the C library treats
  // differently. The checks above do not end the test when they fail, so this still runs and later
  // tests in the process keep their zone.
  if (was) {
    setenv("TZ", was->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kelvo::backup
