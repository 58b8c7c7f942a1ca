// kelvo backup while the real kelvo serve takes messages and adds
// reminders, then kelvo restore into a fresh home: the copy is one moment of
// the database (a prefix of what the service went on to write) holding every
// message, reminder and identity value written before it began; and a
// restore into the home of a running service is refused.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "e2e/serve_fixture.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/schedules/registry.h"
#include "kelvo/core/storage/database.h"
#include "support/run_command.h"

namespace kelvo::e2e {
namespace {

using core::files::shell_word;
using ::testing::HasSubstr;

constexpr int BEFORE_BACKUP = 40;  // answered before the backup begins
constexpr int MESSAGES = 160;

// Every fifth message asks for a reminder of its own.
std::string message_text(int n) { return (n % 5 == 0 ? "remind " : "m") + std::to_string(n); }

// The model: a reminder per "remind N", titled "Reminder N"; echoes otherwise.
std::string reminding_model(const Asked& asked) {
  if (asked.system.find("### ⏰ Schedules Module") == std::string::npos) return model_answer(asked);
  const std::string title = "Reminder " + asked.last_user.substr(std::string("remind ").size());
  return Json{{"thought", "add"}, {"reply", "Set, Boss."}, {"status", "done"},
              {"actions", Json::array({{{"module", "schedules"}, {"command", "add"},
                                        {"args", {{"title", title}, {"mode", "direct"}, {"fixed_content", title},
                                                  {"trigger_type", "date"},
                                                  {"trigger_args", {{"run_date", "2031-01-01 00:00:00"}}}}}}})}}
      .dump();
}

// What a home's database holds, read through the project's own stores.
struct Contents {
  std::vector<schema::ChatMessage> history;
  std::vector<std::string> reminders;
  Json identity;
};

Contents contents_of(const fs::path& home) {
  core::storage::Database database(core::storage::database_file(home));
  Contents contents{core::memory::MemoryStore(database, 1'000'000).get_history("123"), {},
                    core::identity::IdentityStore(database).get_identity()};
  for (const Json& job : core::schedules::ScheduleRegistry(database, "UTC").get_jobs()) contents.reminders.push_back(job["title"]);
  std::sort(contents.reminders.begin(), contents.reminders.end());
  return contents;
}

class BackupOnBridgePort : public ServeOnBridgePort {
 protected:
  testing::CommandResult kelvo(const fs::path& kelvo_home, const std::string& arguments) const {
    return testing::run_command("KELVO_HOME=" + shell_word(kelvo_home.string()) + " " + shell_word(BINARY) + " " + arguments);
  }
  void post(int n) const {
    const Json body{{"sender", "123"}, {"message", message_text(n)}, {"id", "wamid." + std::to_string(n)}};
    EXPECT_EQ(text(body.dump())["status"], "received") << n;
  }
};

TEST_F(BackupOnBridgePort, ABackupTakenUnderLoadRestoresEveryMessageReminderAndTheIdentity) {
  const fs::path live = home.path() / "data";
  {
    core::storage::Database database(core::storage::database_file(live));
    core::identity::IdentityStore(database).update_identity({{"bot_name", "Jarvis"}, {"owner", "Tony"}, {"city", "Lahore"}});
  }
  model_reply = reminding_model;
  auto service = start();
  for (int n = 0; n < BEFORE_BACKUP; ++n) post(n);
  ASSERT_TRUE(sent(BEFORE_BACKUP));

  // The load goes on while the backup is taken.
  std::thread load([&] {
    for (int n = BEFORE_BACKUP; n < MESSAGES; ++n) post(n);
  });
  ASSERT_TRUE(sent(BEFORE_BACKUP + 10));
  const fs::path archive = home.path() / "backup.tar";
  const auto backup = kelvo(live, "backup " + shell_word(archive.string()));
  load.join();
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_THAT(backup.out, HasSubstr("Backed up KELVO_HOME " + live.string() + " to " + archive.string()));
  ASSERT_TRUE(sent(MESSAGES));

  const auto refused = kelvo(live, "restore --force " + shell_word(archive.string()));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr(fmt::format("a kelvo serve (PID {}) runs for KELVO_HOME {}; stop it first",
                                                 service->pid(), live.string())));

  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(), 0);
  const fs::path fresh = home.path() / "fresh";
  const auto restored = kelvo(fresh, "restore " + shell_word(archive.string()));
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_THAT(restored.out, HasSubstr("into KELVO_HOME " + fresh.string()));

  const Contents after = contents_of(live);
  const Contents copy = contents_of(fresh);
  EXPECT_EQ(copy.identity, after.identity);
  EXPECT_EQ(copy.identity["bot_name"], "Jarvis");
  EXPECT_EQ(copy.identity["city"], "Lahore");
  ASSERT_LE(copy.history.size(), after.history.size());
  EXPECT_TRUE(std::equal(copy.history.begin(), copy.history.end(), after.history.begin()))
      << "the copy is the database at one moment: what the service wrote up to then, in order";
  for (int n = 0; n < BEFORE_BACKUP; ++n) {
    const schema::ChatMessage asked{"user", message_text(n)};
    const schema::ChatMessage answered{"assistant", n % 5 == 0 ? "Set, Boss." : "Echo: m" + std::to_string(n)};
    const auto at = std::find(copy.history.begin(), copy.history.end(), asked);
    ASSERT_NE(at, copy.history.end()) << message_text(n);
    EXPECT_EQ(*(at + 1), answered) << message_text(n);
    if (n % 5 == 0) {
      EXPECT_TRUE(std::binary_search(copy.reminders.begin(), copy.reminders.end(), "Reminder " + std::to_string(n))) << n;
    }
  }
  EXPECT_TRUE(std::includes(after.reminders.begin(), after.reminders.end(), copy.reminders.begin(), copy.reminders.end()));
  EXPECT_EQ(after.reminders.size(), static_cast<size_t>(MESSAGES / 5));
  RecordProperty("messages_in_backup", static_cast<int>(copy.history.size()));
}

}  // namespace
}  // namespace kelvo::e2e
