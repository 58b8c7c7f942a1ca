#include "kelvo/core/prompts/messages.h"

#include <gtest/gtest.h>

namespace kelvo::core::prompts {
namespace {

TEST(FixedReplies, PastTimeRefusalCarriesTheOwnersNameAndNothingElseChanges) {
  struct Case {
    const char* owner;
    const char* expected;
  };
  // "Boss" is what the caller passes when the identity has no owner key.
  for (const Case& c : {
           Case{"Chief", "I apologize, Chief, but I cannot schedule a task for a time that has already passed."},
           Case{"Boss", "I apologize, Boss, but I cannot schedule a task for a time that has already passed."},
       }) {
    EXPECT_EQ(fill_placeholders(PAST_TIME_ERROR_MESSAGE, {{"owner", c.owner}}), c.expected);
  }
}

TEST(FixedReplies, TheOwnerIsAddressedByTheIdentitysName) {
  EXPECT_EQ(owner_name(Json{{"owner", "Sam"}}), "Sam");
  EXPECT_EQ(owner_name(Json{{"bot_name", "Kelvo"}}), "Boss");
  EXPECT_EQ(owner_name(Json{{"owner", nullptr}}), "None");  // a value in its text form, as in the prompts
  EXPECT_EQ(for_owner(STORAGE_FAILED_MESSAGE, Json{{"owner", "Sam"}}),
            "I could not save your message, Sam: my storage is failing. Please try again in a while.");
  EXPECT_EQ(for_owner(PAST_TIME_ERROR_MESSAGE, Json::object()),
            "I apologize, Boss, but I cannot schedule a task for a time that has already passed.");
}

TEST(FixedReplies, ComplexTaskReplyIsTwoLinesAndHasNothingToFill) {
  const std::string& text = COMPLEX_TASK_MESSAGE;
  const size_t line_break = text.find('\n');
  ASSERT_NE(line_break, std::string::npos);
  EXPECT_EQ(text.substr(0, line_break),
            "I apologize, Sir, but this task appears to be too complex for me to handle in one go.");
  EXPECT_EQ(text.substr(line_break + 1), "Could you please simplify your request?");
  EXPECT_EQ(text.find('{'), std::string::npos);
}

TEST(FixedReplies, FirstMessageFillsAllThreeValues) {
  EXPECT_EQ(fill_placeholders(FIRST_MESSAGE_TEMPLATE,
                              {{"owner", "Chief"}, {"bot_name", "Nova"}, {"tone", "Friendly"}}),
            "🔋 *Powered up, Chief.*\n\nNova reporting in. I've been set to _Friendly_ tone.\n\nAt your service.");
}

TEST(FillPlaceholders, ReplacesOnlyTheGivenNamesInOnePass) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> values;
    const char* expected;
  };
  const Case cases[] = {
      {"every occurrence", "{owner} and {owner}", {{"owner", "Chief"}}, "Chief and Chief"},
      {"unknown name kept", "{owner} at {current_time}", {{"owner", "Chief"}}, "Chief at {current_time}"},
      {"no values", "Hi {owner}", {}, "Hi {owner}"},
      {"value not expanded again", "{owner}", {{"owner", "{tone}"}, {"tone", "Calm"}}, "{tone}"},
      {"json braces kept", R"({"a": {"b": 1}} {owner})", {{"owner", "X"}}, R"({"a": {"b": 1}} X)"},
      {"doubled braces kept around a name", "{{owner}}", {{"owner", "X"}}, "{X}"},
      {"unclosed brace", "tail {owner", {{"owner", "X"}}, "tail {owner"},
      {"empty braces kept", "{} {owner}", {{"owner", "X"}}, "{} X"},
      {"empty value", "a{owner}b", {{"owner", ""}}, "ab"},
      {"first of a name given twice", "{owner}", {{"owner", "A"}, {"owner", "B"}}, "A"},
      {"emoji and text around", "🔋 {owner} ✅", {{"owner", "Chief"}}, "🔋 Chief ✅"},
      {"empty text", "", {{"owner", "X"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, c.values), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::core::prompts
