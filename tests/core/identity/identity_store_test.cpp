/*
 * Drives the identity store through its public calls over a database file in a temporary
 * directory. restart() opens both the database and the store, so each test calls it before
 * touching either, and a second call shows what was really persisted. Between restarts a test acts
 * on the same open store. Profiles are compared as dumped text, which makes key order part of the
 * check.
 */
#include "kelvo/core/identity/identity_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "support/temp_dir.h"

namespace kelvo::core::identity {
namespace {

// Compared as text so that member order counts.
std::string dumped(const Json& value) { return value.dump(); }

class IdentityStoreTest : public ::testing::Test {
 protected:
  // Closes and opens the database again, as a restart does.
  IdentityStore& restart(const Json& initial = Json::object()) {
    // The store was built on *db, so it must go before the database does. A reference returned by
    // an earlier call is dead from here on.
    store.reset();
    db.reset();
    db.emplace(storage::database_file(home.path()));
    store.emplace(*db, initial);
    return *store;
  }

  // Declaration order matters: members are destroyed in reverse, so the store goes first, then the
  // database, then its directory.
  testing::TempDir home;
  std::optional<storage::Database> db;
  std::optional<IdentityStore> store;
};

TEST_F(IdentityStoreTest, FirstStartSeedsTheProfileOnceAndLaterStartsKeepIt) {
  EXPECT_EQ(dumped(restart().get_identity()),
            R"({"bot_name":"Kelvo","owner":"Boss","tone":"Professional","response_type":"Concise"})");
  // An initial profile applies to an empty database only.
  EXPECT_EQ(dumped(restart({{"owner", "Ali"}}).get_identity()), dumped(default_identity()));
}

// The city is given first but is no core key, so it lands after the four core ones. The second
// restart passes no profile and still reads Ali, so the seed was stored.
TEST_F(IdentityStoreTest, InitialProfileFromOnboardingKeepsMissingCoreKeysAtTheirDefaults) {
  restart({{"city", "Lahore"}, {"owner", "Ali"}});
  EXPECT_EQ(dumped(restart().get_identity()),
            R"({"bot_name":"Kelvo","owner":"Ali","tone":"Professional","response_type":"Concise","city":"Lahore"})");
}

TEST_F(IdentityStoreTest, UpdatesChangeInPlaceAppendNewKeysAndKeepOrderAcrossRestarts) {
  restart().update_identity({{"zodiac", "Leo"}, {"age", "22"}});
  // age turns from text into a number but keeps its place, while city is new and goes last.
  store->update_identity({{"age", 23}, {"tone", "Friendly"}, {"city", "Lahore"}});
  store->remove_identity_keys(Json::array({"zodiac"}));
  store->update_identity({{"zodiac", "Virgo"}});  // a removed key comes back at the end
  EXPECT_EQ(dumped(restart().get_identity()),
            R"({"bot_name":"Kelvo","owner":"Boss","tone":"Friendly","response_type":"Concise",)"
            R"("age":23,"city":"Lahore","zodiac":"Virgo"})");
}

TEST_F(IdentityStoreTest, AnyJsonValueRoundTripsThroughARestart) {
  const Json values = {
      {"non_ascii", "Zoë 😀 مرحبا \u2028 \"quoted\" 'single' \\"},
      {"negative", -42},
      {"huge", std::numeric_limits<std::uint64_t>::max()},
      {"fraction", 0.1},
      {"flag", false},
      {"nothing", nullptr},
      {"list", Json::array({1, "two", Json::array()})},
      {"map", {{"z", 1}, {"a", {{"y", nullptr}}}}},
      {"", "empty key"},
      {"'); DROP TABLE identity; --", "a key is data, not SQL"},
  };
  restart().update_identity(values);
  store->update_identity({{"broken", "bad \xff byte"}});  // not UTF-8: stored with U+FFFD, not refused
  const Json profile = restart().get_identity();
  EXPECT_EQ(profile.at("broken"), "bad \xEF\xBF\xBD byte");
  for (const auto& [key, value] : values.items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(profile.contains(key));
    EXPECT_EQ(dumped(profile.at(key)), dumped(value));
    // Text alone cannot tell a signed 1 from an unsigned 1, so the type is checked as well.
    EXPECT_EQ(profile.at(key).type(), value.type());
  }
}

TEST_F(IdentityStoreTest, RemovalReportsWhatWentInRequestOrderAndNeverTakesACoreKey) {
  restart().update_identity({{"age", "22"}, {"city", "Lahore"}, {"hobby", "chess"}, {"5", "five"}});
  const struct {
    Json request;
    const char* removed;
  } cases[] = {
      {Json::array({"hobby", "owner", "nope", "age", "hobby", "bot_name", "tone", "response_type"}),
       R"(["hobby","age"])"},
      {"city", R"(["city"])"},           // a single key, not in a list
      {Json::array({5}), R"(["5"])"},    // a key given as a number
      {Json::array(), "[]"},
      {"owner", "[]"},
  };
  // The cases share one store and use up its extra keys in turn: hobby and age, then city, then 5.
  // That leaves just the core keys for the check after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(dumped(store->remove_identity_keys(c.request)), c.removed);
  }
  EXPECT_EQ(dumped(restart().get_identity()), dumped(default_identity()));
}

TEST_F(IdentityStoreTest, AnUpdateThatIsNotAMapIsRefusedAndChangesNothing) {
  for (const Json& bad : {Json("age 22"), Json::array({"age", "22"}), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(restart().update_identity(bad), std::invalid_argument);
  }
  // The database already holds a profile by now, yet an initial value that is not a map is still
  // refused.
  EXPECT_THROW(IdentityStore(*db, Json::array()), std::invalid_argument);
  EXPECT_EQ(dumped(restart().get_identity()), dumped(default_identity()));
}

}  // namespace
}  // namespace kelvo::core::identity
