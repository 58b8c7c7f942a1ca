// The owner's WhatsApp ids against the table both bridges' tests read
// (tests/data/owner_ids.json), and the set each kind of number gives.
#include "kelvo/bridge/owner_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kelvo/core/files/io.h"
#include "kelvo/core/text/json.h"

namespace kelvo::bridge {
namespace {

using ::testing::ElementsAre;

TEST(OwnerIds, TheSharedTable) {
  // KELVO_SOURCE_DIR is a macro fixed when the test is built, so the table is found whatever
  // folder the test runs from.
  const auto table = std::filesystem::path(KELVO_SOURCE_DIR) / "tests" / "data" / "owner_ids.json";
  const auto bytes = core::files::read_whole_file(table, 1u << 20);
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();
  const Json cases = Json::parse(*bytes);
  // Without this an empty table would pass, since the loop below would check nothing.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string master = c["master"], sender = c["sender"];
    EXPECT_EQ(is_owner_id(sender, master_digits(master)), c["owner"].get<bool>())
        << "MASTER_NUMBER " << master << ", sender " << sender;
  }
}

TEST(OwnerIds, EachNumberGivesItsOwnFormsAndNoMore) {
  struct Case {
    const char* master;
    std::vector<std::string> ids;
  };
  // The number as given comes first, and the comparison of vectors checks that order too. For
  // example 5511987654321 loses the 9 after 5511 and gives 551187654321, and the 12-digit form
  // gets it back.
  const Case cases[] = {
      {"5511987654321", {"5511987654321", "551187654321"}},
      {"551187654321", {"551187654321", "5511987654321"}},
      {"5511887654321", {"5511887654321"}},  // 13 digits without the mobile 9
      {"525512345678", {"525512345678", "5215512345678"}},
      {"5215512345678", {"5215512345678", "525512345678"}},
      {"541112345678", {"541112345678", "5491112345678"}},
      {"5491112345678", {"5491112345678", "541112345678"}},
      {"55119876543", {"55119876543"}},  // too short for any other form
      {"447700900123", {"447700900123"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_ids(c.master), c.ids) << c.master;
  // Punctuation, spaces and the plus go before the forms are worked out, leaving 15551234567.
  EXPECT_THAT(owner_ids(master_digits("+1 (555) 123-4567")), ElementsAre("15551234567"));
  // An empty number has no forms, so even an empty sender matches nothing.
  EXPECT_FALSE(is_owner_id("", ""));
}

}  // namespace
}  // namespace kelvo::bridge
