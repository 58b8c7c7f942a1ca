#include "kelvo/core/storage/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kelvo/core/logging/log.h"

#include "support/log_capture.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace kelvo::core::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The error text of opening `file`, or "opened" when it opened.
std::string open_error(const fs::path& file, std::span<const Migration> migrations = schema_migrations()) {
  try {
    Database db(file, migrations);
  } catch (const DatabaseError& e) {
    return e.what();
  }
  return "opened";
}

int count_rows(Database& db, const std::string& table) {
  return db.read([&](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM " + table).getInt(); });
}

class DatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  fs::path file = database_file(home.path() / "data");
};

TEST_F(DatabaseTest, FreshFileIsCreatedPrivateInWalModeAtTheNewestVersion) {
  Database db(file);
  EXPECT_EQ(db.version(), static_cast<int>(schema_migrations().size()));
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);
  // The owner's identity and history: readable by the owner alone, WAL files too.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(testing::mode_of(file.string() + suffix), 0600u) << suffix;
  db.read([](SQLite::Database& c) {
    EXPECT_EQ(c.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(c.execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
    EXPECT_EQ(c.execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(c.execAndGet("PRAGMA user_version").getInt(), static_cast<int>(schema_migrations().size()));
  });
}

TEST_F(DatabaseTest, RefusedFilesStopStartUpAndStayByteForByte) {
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  // A real database of this program, with enough rows to span several pages.
  const auto kelvo_database = [&] {
    {
      Database db(file);
      db.write([](SQLite::Database& c) {
        SQLite::Statement insert(c, "INSERT INTO messages (number, role, content) VALUES ('1', 'user', ?)");
        for (int i = 0; i < 300; ++i) {
          insert.bind(1, std::string(200, static_cast<char>('a' + i % 26)));
          insert.exec();
          insert.reset();
        }
      });
    }
    const std::string bytes = testing::read_bytes(file);
    fs::remove(file);
    return bytes;
  };
  const std::string valid = kelvo_database();
  ASSERT_GT(valid.size(), 10 * 4096u);

  std::string scribbled = valid;  // one page of the messages: garbage
  for (size_t i = 6 * 4096; i < 7 * 4096; ++i) scribbled[i] = static_cast<char>(0xA5);

  std::string foreign;  // another program's database: tables, no schema version
  {
    SQLite::Database other(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    other.exec("CREATE TABLE notes (text TEXT)");
  }
  foreign = testing::read_bytes(file);
  fs::remove(file);

  std::string newer;  // written by a later release with one more migration
  {
    std::vector<Migration> later(schema_migrations().begin(), schema_migrations().end());
    later.push_back({static_cast<int>(later.size()) + 1, "CREATE TABLE later (x INTEGER)"});
    Database db(file, later);
  }
  newer = testing::read_bytes(file);
  fs::remove(file);

  const struct {
    const char* name;
    std::string bytes;
    const char* problem;
  } cases[] = {
      {"text file", std::string(3000, 'x'), "is not a SQLite database"},
      {"truncated header", valid.substr(0, 50), "is corrupt"},
      {"truncated pages", valid.substr(0, 3 * 4096), "is corrupt"},
      {"scribbled page", scribbled, "is corrupt"},
      {"other program", foreign, "holds tables of another program"},
      {"newer schema", newer, "newer than the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(file, c.bytes);
    const std::string error = open_error(file);
    EXPECT_THAT(error, StartsWith(file.string() + ": "));
    EXPECT_THAT(error, HasSubstr(c.problem));
    EXPECT_THAT(error, HasSubstr("left unchanged"));
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_TRUE(testing::read_bytes(file) == c.bytes) << "the refused file was modified";
    fs::remove(file);
  }
}

TEST_F(DatabaseTest, MigrationsRunOnceInOrderAndAFailingOneChangesNothing) {
  const std::vector<Migration> first = {{1, "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1)"}};
  std::vector<Migration> second = first;
  second.push_back({2, "CREATE TABLE b (y INTEGER); INSERT INTO a VALUES (2)"});
  std::vector<Migration> broken = second;
  broken.push_back({3, "CREATE TABLE c (z INTEGER); INSERT INTO missing VALUES (3)"});

  { Database db(file, first); }
  {
    Database db(file, second);
    EXPECT_EQ(db.version(), 2);
    EXPECT_EQ(count_rows(db, "a"), 2);  // migration 1 did not run again
    EXPECT_EQ(count_rows(db, "b"), 0);
  }
  EXPECT_THAT(open_error(file, broken), HasSubstr("cannot be migrated to schema version 3"));
  Database db(file, second);
  EXPECT_EQ(db.version(), 2);
  EXPECT_FALSE(db.read([](SQLite::Database& c) { return c.tableExists("c"); }));
}

TEST_F(DatabaseTest, AFailedWriteLeavesTheDatabaseAsItWas) {
  Database db(file);
  const auto insert = [](SQLite::Database& c, const std::string& role) {
    SQLite::Statement s(c, "INSERT INTO messages (number, role, content) VALUES ('1', ?, 'x')");
    s.bind(1, role);
    s.exec();
  };
  // An SQL failure after a good statement, and a failure of our own code.
  EXPECT_THROW(db.write([&](SQLite::Database& c) {
    insert(c, "user");
    insert(c, "not a role");
  }),
               DatabaseError);
  EXPECT_THROW(db.write([&](SQLite::Database& c) {
    insert(c, "user");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(count_rows(db, "messages"), 0);
  db.write([&](SQLite::Database& c) { insert(c, "user"); });
  EXPECT_EQ(count_rows(db, "messages"), 1);
}

TEST_F(DatabaseTest, AnExistingDirectoryKeepsItsModeAndWhatIsNotAFileIsRefusedUnopened) {
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
  { Database db(file); }
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0755u);
  fs::remove(file);
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(open_error(file), file.string() + ": is a FIFO, not a database; it was left alone");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(open_error(file), file.string() + ": is a directory, not a database; it was left alone");
}

// Two processes starting at the same instant on a new home: whichever comes
// second waits for the first one's creation instead of failing or refusing
// the half-made file. (SQLite's locks between connections of one process
// behave as between processes.)
TEST_F(DatabaseTest, OpeningsAtTheSameInstantAllSucceed) {
  constexpr int ROUNDS = 200;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path fresh = home.path() / ("race" + std::to_string(round)) / "kelvo.db";
    std::atomic<int> ready{0};
    std::string errors[2];
    auto open_at_once = [&](int who) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      errors[who] = open_error(fresh);
    };
    std::thread first(open_at_once, 0);
    std::thread second(open_at_once, 1);
    first.join();
    second.join();
    ASSERT_EQ(errors[0], "opened") << "round " << round;
    ASSERT_EQ(errors[1], "opened") << "round " << round;
  }
}

// The whole-file check costs seconds on a large history, so it runs only
// when the last use of the file did not end with a clean close.
TEST_F(DatabaseTest, OnlyAFileWhoseLastUseDidNotEndCleanlyGetsTheWholeFileCheck) {
  const fs::path marker = clean_stop_marker(file);
  const auto trusting = [&] {
    try {
      Database db(file, schema_migrations(), Opening::TrustCleanStop);
      EXPECT_FALSE(fs::exists(marker)) << "taken away while the file is in use, so a crash is seen";
      db.mark_clean_stop();
    } catch (const DatabaseError& e) {
      return std::string(e.what());
    }
    return std::string("opened");
  };
  {
    Database db(file);
    db.write([](SQLite::Database& c) {
      for (int i = 0; i < 300; ++i) c.exec("INSERT INTO messages (number, role, content) VALUES ('1', 'user', hex(randomblob(100)))");
    });
    EXPECT_FALSE(fs::exists(marker)) << "only the service leaves the marker";
    db.mark_clean_stop();
  }
  std::string bytes = testing::read_bytes(file);
  ASSERT_GT(bytes.size(), 10 * 4096u);
  for (size_t i = 6 * 4096; i < 7 * 4096; ++i) bytes[i] = static_cast<char>(0xA5);  // a page the check finds broken
  testing::write_bytes(file, bytes);

  EXPECT_THAT(open_error(file), HasSubstr("is corrupt")) << "an ordinary opening always checks";
  EXPECT_TRUE(fs::exists(marker)) << "and leaves the marker alone";
  EXPECT_EQ(trusting(), "opened") << "after a clean stop the service trusts the file";
  fs::remove(marker);  // as a kill or a crash leaves it
  EXPECT_THAT(trusting(), HasSubstr("is corrupt"));
}

// With another connection holding the write lock (the sqlite3 shell, a
// second kelvo), a file with nothing to migrate opens at once: opening
// writes nothing, so it has nothing to wait for.
TEST_F(DatabaseTest, AnUpToDateFileOpensWithoutWritingWhileAnotherHoldsTheWriteLock) {
  { Database db(file); }
  SQLite::Database other(file, SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO messages (number, role, content) VALUES ('1', 'user', 'uncommitted')");
  EXPECT_EQ(open_error(file), "opened");
  Database db(file);
  EXPECT_EQ(count_rows(db, "messages"), 0);
  other.exec("ROLLBACK");
}

// A rider's writes go into every write transaction, after its work, and it
// hears of each commit; a write that fails takes nothing of it along.
TEST_F(DatabaseTest, ARiderWritesInsideEveryWriteAndHearsOfEachCommit) {
  Database db(file);
  int commits = 0;
  db.set_piggyback({[](SQLite::Database& c) { c.exec("INSERT INTO messages (number, role, content) VALUES ('r', 'system', 'rider')"); },
                    [&commits] { ++commits; }});
  db.write([](SQLite::Database& c) { c.exec("INSERT INTO messages (number, role, content) VALUES ('1', 'user', 'work')"); });
  EXPECT_THROW(db.write([](SQLite::Database& c) {
    c.exec("INSERT INTO messages (number, role, content) VALUES ('1', 'user', 'undone')");
    throw std::runtime_error("the work fails");
  }),
               std::runtime_error);
  EXPECT_EQ(commits, 1);
  const auto contents = [&db] {
    return db.read([](SQLite::Database& c) {
      std::vector<std::string> rows;
      SQLite::Statement select(c, "SELECT content FROM messages ORDER BY id");
      while (select.executeStep()) rows.push_back(select.getColumn(0).getString());
      return rows;
    });
  };
  EXPECT_EQ(contents(), (std::vector<std::string>{"work", "rider"}));
  db.set_piggyback({});
  db.write([](SQLite::Database& c) { c.exec("INSERT INTO messages (number, role, content) VALUES ('1', 'user', 'alone')"); });
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(contents(), (std::vector<std::string>{"work", "rider", "alone"}));
}

}  // namespace
}  // namespace kelvo::core::storage
