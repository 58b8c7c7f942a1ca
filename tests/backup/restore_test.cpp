// kelvo restore: a damaged, altered, hostile or too new archive is refused
// with nothing written, into a home that holds data or into none; what the
// home holds is replaced only with force, and kept; a running service or
// bridge keeps the home.
#include "kelvo/backup/restore.h"

#include <archive_entry.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <functional>
#include <memory>

#include "kelvo/backup/backup.h"
#include "kelvo/bridge/session_lock.h"
#include "kelvo/core/files/process_lock.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/storage/database.h"
#include "support/backup_home.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::backup {
namespace {

namespace fs = std::filesystem;
using testing::RawEntry;
using testing::tree_of;
using ::testing::HasSubstr;

// Opens the database in any folder that holds one, so the same call tells whose data lies in the
// home and whose in the folder that was kept. SQLite may create or change files beside a database
// it opens, so compare trees and read raw files before calling this.
std::string bot_name_in(const fs::path& home) {
  core::storage::Database database(core::storage::database_file(home));
  return core::identity::IdentityStore(database).get_identity()["bot_name"];
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder, a
// source home whose bot is Jarvis and a whole backup of it. The homes restored into carry other
// bot names, so the name found afterwards tells which data won.
class Restore : public ::testing::Test {
 protected:
  Restore() {
    testing::make_home(source, "Jarvis", false);
    const auto taken = take_backup(source, good);
    // The ASSERT macros return from the function they stand in, which a constructor does not
    // allow, so a failed backup is recorded here and the test body still runs.
    if (!taken.ok()) ADD_FAILURE() << taken.status().message();
  }

  // The good archive rebuilt after `change` had its way with the entries.
  fs::path rebuilt(const std::string& name, const std::function<void(std::vector<RawEntry>&)>& change) {
    // Read from the good archive at every call, so each case starts from whole entries and carries
    // its own change alone.
    auto entries = testing::read_entries(good);
    change(entries);
    const fs::path archive = dir.path() / name;
    testing::write_entries(archive, entries);
    return archive;
  }
  // The reference points into the vector, so an edit through it ends up in the rebuilt archive; it
  // is void once the vector grows or shrinks.
  static RawEntry& entry(std::vector<RawEntry>& entries, const std::string& path) {
    for (RawEntry& raw : entries) {
      if (raw.path == path) return raw;
    }
    // A case whose entry has been renamed stops here instead of going on with an archive that
    // nothing was done to.
    throw std::runtime_error("no entry " + path);
  }
  // Before the manifest, where a hostile entry would be read.
  static void insert(std::vector<RawEntry>& entries, RawEntry raw) { entries.insert(entries.end() - 1, std::move(raw)); }

  // Must stay above the two paths: members are initialised in the order they are declared, and
  // both paths are built from it.
  kelvo::testing::TempDir dir;
  fs::path source = dir.path() / "source";
  fs::path good = dir.path() / "good.tar";
};

TEST_F(Restore, ADamagedAlteredHostileOrNewerArchiveIsRefusedWithNothingWritten) {
  const std::string bytes = kelvo::testing::read_bytes(good);
  const auto file_with = [&](const std::string& name, const std::string& content) {
    kelvo::testing::write_bytes(dir.path() / name, content);
    return dir.path() / name;
  };
  // One digit is swapped for another, 2345678 becoming 9345678, so no length changes. A tar
  // header's checksum covers the header and not the file's bytes, so the archive still unpacks and
  // the manifest's SHA-256 has to tell.
  std::string altered = bytes;
  altered[altered.find("2345678")] = '9';  // inside config.json's bytes
  const fs::path newer_home = dir.path() / "newer";
  testing::make_home(newer_home, "Future", false);
  {
    // In a block of its own, so the connection is closed before the backup reads the database.
    core::storage::Database database(core::storage::database_file(newer_home));
    database.write([](SQLite::Database& connection) {
      // One more than the number of migrations: with 12 known migrations the database would claim
      // version 13.
      connection.exec(fmt::format("PRAGMA user_version = {}", core::storage::schema_migrations().size() + 1));
    });
  }
  // The backup has to succeed, or the case below would fail for want of an archive and not for its
  // schema.
  ASSERT_TRUE(take_backup(newer_home, dir.path() / "newer.tar").ok()) << "a newer database is backed up as it is";

  // The archives are written while this array is being filled, so they all exist before the first
  // restore. The words are a part of the expected message and tell apart the many cases that share
  // Code::Corrupt.
  const struct {
    std::string what;
    fs::path archive;
    Code code;
    std::string words;
  } cases[] = {
      {"truncated", file_with("truncated.tar", bytes.substr(0, bytes.size() / 2)), Code::Corrupt, "not a whole tar archive"},
      {"one byte altered", file_with("altered.tar", altered), Code::Corrupt,
       "config.json has another SHA-256 (its bytes were changed)"},
      {"not a tar archive", file_with("noise.tar", std::string(20000, 'k')), Code::Corrupt, "not a whole tar archive"},
      {"a checksum changed in the manifest", rebuilt("sum.tar", [](auto& entries) {
         std::string& manifest = entry(entries, "manifest.json").bytes;
         // The 11 is the length of the searched text, so the index lands on the first hex digit of
         // the first checksum listed, which is that of kelvo.db.
         const std::size_t at = manifest.find("\"sha256\": \"") + 11;
         // Yields a hex digit that differs from the old one: 0 becomes 1, anything else becomes 0.
         // The manifest stays well formed and just its claim is wrong.
         manifest[at] = manifest[at] == '0' ? '1' : '0';
       }), Code::Corrupt, "its manifest does not match its contents: kelvo.db has another SHA-256"},
      {"a file left out", rebuilt("missing.tar", [](auto& entries) {
         // The manifest still lists the file, so the check has to run from the manifest to the
         // entries as well as the other way.
         std::erase_if(entries, [](const RawEntry& raw) { return raw.path == "bridge/session/pre-key-1.json"; });
       }), Code::Corrupt, "bridge/session/pre-key-1.json is missing from the archive"},
      {"a file not in the manifest", rebuilt("extra.tar", [](auto& entries) {
         insert(entries, {"bridge/spool/0000000000000009.json", AE_IFREG, 0600, "{}"});
       }), Code::Corrupt, "bridge/spool/0000000000000009.json is not in the manifest"},
      {"no manifest", rebuilt("nomanifest.tar", [](auto& entries) { entries.pop_back(); }), Code::Corrupt, "holds no manifest"},
      {"an entry after the manifest", rebuilt("after.tar", [](auto& entries) {
         // The path is one a home does hold, so the refusal rests on the entry's place behind the
         // manifest.
         entries.push_back({"config.json", AE_IFREG, 0600, "{}"});
       }), Code::Corrupt, "entries after its manifest"},
      {"a path out of the home", rebuilt("dotdot.tar", [](auto& entries) {
         // Joined to the home, this path climbs one level above it, to the very name evil that is
         // looked for after each case.
         insert(entries, {"bridge/../../evil", AE_IFREG, 0600, "x"});
       }), Code::Corrupt, "\"bridge/../../evil\": the name \"..\" leads out of its folder"},
      {"an absolute path", rebuilt("absolute.tar", [&](auto& entries) {
         insert(entries, {(dir.path() / "evil").string(), AE_IFREG, 0600, "x"});
       }), Code::Corrupt, "is absolute, or holds an empty name"},
      {"a file that is no part of a home", rebuilt("foreign.tar", [](auto& entries) {
         insert(entries, {".bashrc", AE_IFREG, 0600, "x"});
       }), Code::Corrupt, "\".bashrc\": no home holds such a file"},
      {"the bridge's lock", rebuilt("lock.tar", [](auto& entries) {
         insert(entries, {"bridge/lock", AE_IFREG, 0600, "1"});
       }), Code::Corrupt, "\"bridge/lock\": a backup never holds the bridge's lock"},
      {"a symbolic link", rebuilt("link.tar", [](auto& entries) {
         insert(entries, {"bridge/session/key.json", AE_IFLNK, 0777, "", "/etc/shadow"});
       }), Code::Corrupt, "bridge/session/key.json, a symbolic link"},
      {"a hard link", rebuilt("hardlink.tar", [](auto& entries) {
         // A hard link is a regular file with the link's target in the last field; the empty
         // string before it is the target of a symbolic link.
         insert(entries, {"bridge/session/key.json", AE_IFREG, 0600, "", "", "/etc/shadow"});
       }), Code::Corrupt, "bridge/session/key.json, a hard link"},
      {"a device", rebuilt("device.tar", [](auto& entries) {
         insert(entries, {"bridge/session/key.json", AE_IFCHR, 0600});
       }), Code::Corrupt, "bridge/session/key.json, a character device"},
      {"a file before its folder", rebuilt("order.tar", [](auto& entries) {
         // The folder's entry goes while the file inside it stays, and a file may not come before
         // its folder.
         std::erase_if(entries, [](const RawEntry& raw) { return raw.path == "bridge/spool/rejected"; });
       }), Code::Corrupt, "before the folder bridge/spool/rejected"},
      {"a newer backup format", rebuilt("format.tar", [](auto& entries) {
         std::string& manifest = entry(entries, "manifest.json").bytes;
         // The searched text is 19 characters long and so is its replacement, so the rest of the
         // manifest keeps its place.
         manifest.replace(manifest.find("\"format_version\": 1"), 19, "\"format_version\": 2");
       }), Code::Unsupported, "backup format 2, newer than the 1 this kelvo reads"},
      {"a newer schema", dir.path() / "newer.tar", Code::Unsupported, "newer than the"},
  };

  const fs::path home = dir.path() / "home";
  testing::make_home(home, "Friday");
  // Taken once, ahead of the loop: a change left behind by one case would show in that case and in
  // those after it.
  const testing::Tree before = tree_of(home);
  for (const auto& c : cases) {
    for (const fs::path& target : {home, dir.path() / "none"}) {
      // Force must not get past the checks, and without it the answer for the full home must still
      // be about the archive and not Code::Busy. So the archive is judged before what the home
      // holds. The 18 cases make 72 restores.
      for (const bool force : {false, true}) {
        const auto restored = restore_backup(c.archive, target, force);
        ASSERT_FALSE(restored.ok()) << c.what;
        EXPECT_EQ(restored.code(), c.code) << c.what << ": " << restored.status().message();
        EXPECT_THAT(restored.status().message(), HasSubstr(c.words)) << c.what;
        EXPECT_THAT(restored.status().message(), HasSubstr("KELVO_HOME was left as it was")) << c.what;
      }
    }
    EXPECT_EQ(tree_of(home), before) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "none")) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.what;
  }
}

TEST_F(Restore, WhatTheHomeHoldsIsReplacedOnlyWithForceAndThenKept) {
  const fs::path home = dir.path() / "home";
  testing::make_home(home, "Friday");  // set up for the Cloud API too: bridge/cloud
  kelvo::testing::write_bytes(home / "kelvo.db-wal", "a stale write-ahead log");
  fs::remove_all(home / "bridge" / "spool");
  fs::create_directories(home / "bridge" / "spool");  // empty: nothing to keep
  const testing::Tree before = tree_of(home);

  // The refusal names what would be replaced. The spool folder exists but is empty, so it is not
  // in the list.
  const auto refused = restore_backup(good, home, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), Code::Busy);
  EXPECT_THAT(refused.status().message(),
              HasSubstr("already holds kelvo.db, kelvo.db-wal, config.json, local.token, bridge/session and bridge/cloud; "
                        "with --force they are replaced"));
  EXPECT_EQ(tree_of(home), before);

  const auto restored = restore_backup(good, home, true);
  ASSERT_TRUE(restored.ok()) << restored.status().message();
  ASSERT_TRUE(restored->kept);
  EXPECT_EQ(bot_name_in(home), "Jarvis");
  EXPECT_FALSE(fs::exists(home / "kelvo.db-wal")) << "the old log would be played into the new database";
  EXPECT_FALSE(fs::exists(home / "bridge" / "cloud")) << "the backup's way of reaching WhatsApp, not two";
  // The home's own spool was emptied above, so this message can have come from the archive alone.
  EXPECT_TRUE(fs::exists(home / "bridge" / "spool" / "0000000000000001.json"));
  const fs::path kept = *restored->kept;
  EXPECT_EQ(kept.parent_path(), home);
  // Read before bot_name_in opens the kept database: SQLite takes a file of this name for its own
  // log and may rewrite or delete it.
  EXPECT_EQ(kelvo::testing::read_bytes(kept / "kelvo.db-wal"), "a stale write-ahead log");
  EXPECT_EQ(bot_name_in(kept), "Friday");
  EXPECT_EQ(kelvo::testing::read_bytes(kept / "bridge" / "cloud" / "seen.log"), "wamid.1\n");
  EXPECT_TRUE(fs::exists(kept / "bridge" / "session" / "creds.json"));
  EXPECT_FALSE(fs::exists(kept / "bridge" / "spool"));
  EXPECT_EQ(kelvo::testing::mode_of(kept), 0700u);
  // Looks at the top level of the home, where the kept folder lies too, so that folder's name must
  // not begin with .restore- either.
  EXPECT_EQ(std::count_if(fs::directory_iterator(home), fs::directory_iterator(),
                          [](const fs::directory_entry& e) { return e.path().filename().string().starts_with(".restore-"); }),
            0)
      << "the staging folder is gone";
}

// A bridge folder linked to another file system: the restore's renames
// into it fail half-way, after others were done.
TEST_F(Restore, AFailureHalfWayPutsBackWhatWasMoved) {
  // mkdtemp writes the chosen name over the six X characters, so the string has to be writable.
  std::string outside_name = "/dev/shm/kelvo-restore-test-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_name.data()), nullptr);
  const fs::path outside = outside_name;
  // A guard, not an owner: it points at a local variable and its deleter removes the folder
  // without freeing the pointer. It runs on the early returns of the skip and the assertions too,
  // and the error code keeps it from throwing.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed(&outside, [](const fs::path* path) {
    std::error_code ignored;
    fs::remove_all(*path, ignored);
  });
  // The word struct is needed, since plain stat names the function.
  struct stat here {};
  struct stat there {};
  ::stat(dir.path().c_str(), &here);
  ::stat(outside.c_str(), &there);
  // A rename fails across file systems but works within one, so on a shared file system the
  // restore would succeed and show nothing about undoing.
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the file system of " << dir.path() << " here";

  const fs::path home = dir.path() / "home";
  testing::make_home(home, "Friday", false);
  testing::make_home(outside / "other", "Other", false);
  fs::remove_all(home / "bridge");
  fs::create_directory_symlink(outside / "other" / "bridge", home / "bridge");
  // A lock file holds the PID of the last process that took it; nothing else may change.
  const auto unlocked = [](testing::Tree tree) {
    tree.erase("lock");
    return tree;
  };
  // Two snapshots, one for each side of the link, since the restore has to undo its moves on both.
  const testing::Tree home_before = tree_of(home);
  const testing::Tree bridge_before = unlocked(tree_of(outside / "other" / "bridge"));

  // With force, as the home holds data and would otherwise be refused before anything is moved.
  const auto restored = restore_backup(good, home, true);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.code(), Code::IoError);
  EXPECT_THAT(restored.status().message(), HasSubstr("cannot be moved"));
  EXPECT_THAT(restored.status().message(), HasSubstr("KELVO_HOME was left as it was"));
  EXPECT_EQ(tree_of(home), home_before);
  EXPECT_EQ(unlocked(tree_of(outside / "other" / "bridge")), bridge_before);
  EXPECT_EQ(bot_name_in(home), "Friday");
}

TEST_F(Restore, ARunningServiceOrBridgeKeepsTheHome) {
  const fs::path home = dir.path() / "home";
  // An empty bridge folder is no data and force is given below, so Code::Busy can come from the
  // lock alone.
  fs::create_directories(home / "bridge");
  const struct {
    std::string what;
    // The two locks have different types, hence std::any. It demands a copyable value, hence the
    // shared pointers around the locks.
    std::function<std::any()> hold;
    std::string words;
  } cases[] = {
      {"kelvo serve", [&] { return std::any(std::make_shared<core::files::ProcessLock>(home / "kelvo.lock", false)); },
       fmt::format("a kelvo serve (PID {}) runs for KELVO_HOME {}; stop it first", ::getpid(), home.string())},
      {"a bridge", [&] { return std::any(std::make_shared<bridge::SessionLock>(home)); },
       fmt::format("a bridge (PID {}) runs for KELVO_HOME {}; stop it first", ::getpid(), home.string())},
  };
  for (const auto& c : cases) {
    // Taken inside the loop, so one lock is held at a time and each message names its own holder.
    // The holder is this very process, hence getpid in the expected words.
    std::any held = c.hold();
    // Taken after the lock, which may itself create a file in the home.
    const testing::Tree before = tree_of(home);
    const auto restored = restore_backup(good, home, true);
    EXPECT_EQ(restored.code(), Code::Busy) << c.what;
    EXPECT_THAT(restored.status().message(), HasSubstr(c.words)) << c.what;
    EXPECT_EQ(tree_of(home), before) << c.what;
    held.reset();
  }
}

}  // namespace
}  // namespace kelvo::backup
