/*
 * Checks that chat messages are written to JSON as a list, in order and with exactly role and
 * content, and that stored entries are read back or refused with SchemaError.
 */
#include "kelvo/schema/chat_message.h"

#include <gtest/gtest.h>

#include "kelvo/core/text/json_writer.h"
#include "kelvo/schema/schema_error.h"

namespace kelvo::schema {
namespace {

TEST(ChatMessage, ListKeepsOrderAndExactMembers) {
  const std::vector<ChatMessage> list{{"system", "be brief"}, {"user", "hi"}, {"assistant", ""}};
  EXPECT_EQ(core::text::to_json_text(to_json(list)),
            R"([{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}, )"
            R"({"role": "assistant", "content": ""}])");
}

TEST(ChatMessage, ReadsStoredEntries) {
  EXPECT_EQ(chat_message_from_json(Json::parse(R"({"content": "c", "role": "user", "id": 4})")),
            (ChatMessage{"user", "c"}));
  // Both members must be present as strings; a null content is refused, not read as empty.
  for (const char* bad :
       {R"([])", R"({"role": "user"})", R"({"role": "user", "content": null})", R"({"role": 1, "content": "c"})"}) {
    EXPECT_THROW(chat_message_from_json(Json::parse(bad)), SchemaError) << bad;
  }
}

}  // namespace
}  // namespace kelvo::schema
