// The owner as the Cloud API bridge knows them: the id WhatsApp last gave,
// kept across restarts and only for this MASTER_NUMBER, and strangers
// counted in at most one line a minute.
#include "kelvo/bridge/cloud/owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/cloud/cloud_fixtures.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kelvo::bridge::cloud {
namespace {

namespace f = fixtures;
using namespace std::chrono_literals;
using core::logging::Level;

// The file's path stays the same for the whole test, so a test plays a restart by building another
// Owner over it. The clock is moved by hand, which lets a minute pass without waiting.
class OwnerTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.path() / "owner.json"; }

  testing::TempDir home;
  testing::ManualClock clock{core::time::TimePoint{std::chrono::seconds{1'800'000'000}}};
  testing::LogCapture log;
};

TEST_F(OwnerTest, TheIdWhatsAppLastGaveIsWhereRepliesGoAfterARestartToo) {
  const char* brazil = "+55 11 98765 4321";
  {
    Owner owner(brazil, file(), clock);
    EXPECT_EQ(owner.digits(), "5511987654321");
    EXPECT_EQ(owner.reply_id(), "5511987654321");  // before the owner wrote
    // The same Brazilian number without its ninth digit is accepted as the owner's, and from here
    // on replies go to that form.
    EXPECT_TRUE(owner.wrote_as("551187654321").ok());
    EXPECT_EQ(owner.reply_id(), "551187654321");
    // An id that is not the owner's is no error, but it must not redirect the replies to a
    // stranger.
    EXPECT_TRUE(owner.wrote_as("15559998888").ok());  // not the owner's: changes nothing
    EXPECT_EQ(owner.reply_id(), "551187654321");
  }
  EXPECT_EQ(testing::mode_of(file()), 0600u);
  EXPECT_EQ(Owner(brazil, file(), clock).reply_id(), "551187654321");
  // Another MASTER_NUMBER does not inherit it.
  EXPECT_EQ(Owner(f::MASTER_NUMBER, file(), clock).reply_id(), f::OWNER);
  // With an unreadable file the owner falls back to the digits of MASTER_NUMBER and a warning is
  // logged, so a damaged file does not keep the bridge from starting.
  testing::write_bytes(file(), "{not json");
  EXPECT_EQ(Owner(brazil, file(), clock).reply_id(), "5511987654321");
  EXPECT_TRUE(log.contains(Level::Warning, "owner.json cannot be read"));
}

TEST_F(OwnerTest, OwnerIdsAreWhole) {
  const Owner owner(f::MASTER_NUMBER, file(), clock);
  EXPECT_TRUE(owner.is_owner(f::OWNER));
  // Each row is one step away from 15550001111: nothing at all, a digit missing in front, one too
  // many in front, one too many at the end, and a plus sign.
  for (const char* other : {"", "5550001111", "115550001111", "155500011110", "+15550001111"}) {
    EXPECT_FALSE(owner.is_owner(other)) << other;
  }
  // A MASTER_NUMBER without digits must not turn into an empty id that an empty sender would
  // match; such an Owner recognises nobody.
  const Owner nobody("no digits", home.path() / "none.json", clock);
  EXPECT_FALSE(nobody.is_owner(""));
  EXPECT_FALSE(nobody.is_owner(f::OWNER));
}

TEST_F(OwnerTest, StrangersAreCountedInOneLineAMinute) {
  {
    Owner owner(f::MASTER_NUMBER, file(), clock);
    // The first call writes its line at once. The other 99 and the one at 59 seconds are only
    // counted, which makes 100; the call at 60 seconds adds itself and writes 101, naming its own
    // sender as the last.
    for (int n = 0; n < 100; ++n) owner.stranger_left_out("15559998888");
    clock.advance(59s);
    owner.stranger_left_out("15559998888");
    EXPECT_EQ(log.messages(Level::Info).size(), 1u);
    clock.advance(1s);
    owner.stranger_left_out("447700900123");
    clock.advance(10s);
    // Only ten seconds after the second line, so this one is still waiting when the block ends.
    // The Owner writes the remaining count as it is destroyed, which gives the third line.
    owner.stranger_left_out("15559998888");
  }
  EXPECT_EQ(log.messages(Level::Info),
            (std::vector<std::string>{
                "Left out 1 message(s) from senders who are not the owner, the last from 15559998888: only MASTER_NUMBER's "
                "messages are forwarded",
                "Left out 101 message(s) from senders who are not the owner, the last from 447700900123: only "
                "MASTER_NUMBER's messages are forwarded",
                "Left out 1 message(s) from senders who are not the owner, the last from 15559998888: only MASTER_NUMBER's "
                "messages are forwarded"}));
}

}  // namespace
}  // namespace kelvo::bridge::cloud
