/*
 * Tests the message history kept for each number: what can be added, what is read back, and what
 * survives a reopened database and several writers. The fixture holds a temporary directory, a
 * database inside it and a store working on that database. Calling restart() rebuilds the last two
 * on the same file, so a test can write, reopen and compare. It has to run before the store is
 * used, since both optionals start empty.
 */
#include "kelvo/core/memory/memory_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "kelvo/core/identity/identity_store.h"
#include "support/temp_dir.h"

namespace kelvo::core::memory {
namespace {

// The history as one text: order and exact members count.
std::string dumped(const std::vector<schema::ChatMessage>& history) { return schema::to_json(history).dump(); }

class MemoryStoreTest : public ::testing::Test {
 protected:
  // The store is dropped before the database it works on, then both are built again on the same
  // file, so what is read afterwards came from disk.
  MemoryStore& restart(int limit) {
    store.reset();
    db.reset();
    db.emplace(storage::database_file(home.path()));
    store.emplace(*db, limit);
    return *store;
  }

  // Members are destroyed in reverse order: the store, then the database, then the directory
  // holding its file.
  testing::TempDir home;
  std::optional<storage::Database> db;
  std::optional<MemoryStore> store;
};

TEST_F(MemoryStoreTest, HistoryIsTheLastMessagesOfThatNumberOldestFirstAcrossRestarts) {
  MemoryStore& memory = restart(3);
  memory.add_message("111", "user", "one");
  memory.add_message("222", "user", "other number");
  memory.add_message("111", "assistant", "two");
  memory.add_message("111", "user", "Zoë 😀 \"quoted\"\nline");
  memory.add_message("111", "assistant", "'); DROP TABLE messages; --");
  const std::string last_three =
      R"([{"role":"assistant","content":"two"},{"role":"user","content":"Zoë 😀 \"quoted\"\nline"},)"
      R"({"role":"assistant","content":"'); DROP TABLE messages; --"}])";
  // Number 111 has four messages; with a limit of 3 the oldest, "one", is left out.
  EXPECT_EQ(dumped(memory.get_history("111")), last_three);
  EXPECT_EQ(dumped(memory.get_history("222")), R"([{"role":"user","content":"other number"}])");
  EXPECT_TRUE(memory.get_history("333").empty());
  // "11" is the start of "111", so a match on part of a number would show here.
  EXPECT_TRUE(memory.get_history("11").empty());

  EXPECT_EQ(dumped(restart(3).get_history("111")), last_three);
  // The limit bounds what is read, not what is kept: a limit of 10 brings back all four.
  EXPECT_EQ(restart(10).get_history("111").size(), 4u);
}

TEST_F(MemoryStoreTest, BadRoleOrLimitIsRefusedAndStoresNothing) {
  MemoryStore& memory = restart(5);
  for (const char* role : {"tool", "", "User"}) {
    SCOPED_TRACE(role);
    EXPECT_THROW(memory.add_message("111", role, "x"), std::invalid_argument);
  }
  EXPECT_TRUE(memory.get_history("111").empty());
  EXPECT_THROW(MemoryStore(*db, 0), std::invalid_argument);
  EXPECT_THROW(MemoryStore(*db, -1), std::invalid_argument);  // SQLite would read LIMIT -1 as "all"
}

// The conversation worker and the scheduler on one database, and another
// process (a second connection) writing at the same time: nothing is lost.
TEST_F(MemoryStoreTest, ConcurrentWritersLoseNothing) {
  constexpr int ROUNDS = 150;
  // The limit lies above the 150 messages of each number, so a short history can only mean a lost
  // one.
  MemoryStore& memory = restart(1000);
  identity::IdentityStore identity(*db);
  storage::Database other_process(storage::database_file(home.path()));
  MemoryStore other_memory(other_process, 1000);

  std::thread worker([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      memory.add_message("111", "user", std::to_string(i));
      memory.get_history("222");
    }
  });
  std::thread scheduler([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      identity.update_identity({{"round", i}});
      memory.add_message("222", "assistant", std::to_string(i));
    }
  });
  for (int i = 0; i < ROUNDS; ++i) other_memory.add_message("333", "user", std::to_string(i));
  worker.join();
  scheduler.join();

  storage::Database reopened(storage::database_file(home.path()));
  for (const char* number : {"111", "222", "333"}) {
    SCOPED_TRACE(number);
    const auto history = MemoryStore(reopened, 1000).get_history(number);
    ASSERT_EQ(history.size(), static_cast<size_t>(ROUNDS));
    for (int i = 0; i < ROUNDS; ++i) EXPECT_EQ(history[i].content, std::to_string(i));
  }
  // The last round written is 149.
  EXPECT_EQ(identity::IdentityStore(reopened).get_identity()["round"], ROUNDS - 1);
}

}  // namespace
}  // namespace kelvo::core::memory
