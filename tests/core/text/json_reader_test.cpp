/*
 * Tests that read_json keeps the order of members, stops at a nesting limit and reports bad input
 * without echoing it. read_json throws a JsonReadError, while try_read_json returns an empty
 * optional. The error carries the top-level member in member(), apart from the message in what(),
 * and the tests check the two separately.
 */
#include "kelvo/core/text/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::core::text {
namespace {

std::string nested(int levels, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
}

TEST(JsonReader, ReadsDocumentsKeepingMemberOrder) {
  const Json value = read_json(R"({"b": [1, 2.5, "x"], "a": {"z": null}})");
  EXPECT_EQ(value.dump(), R"({"b":[1,2.5,"x"],"a":{"z":null}})");
  // The limit is inclusive: a document of exactly MAX_JSON_DEPTH levels is read, and the next test
  // shows one level more being refused.
  EXPECT_EQ(read_json(nested(MAX_JSON_DEPTH)).dump(), nested(MAX_JSON_DEPTH));
}

TEST(JsonReader, RefusesNestingBeyondTheLimitWithoutRecursing) {
  for (const std::string& deep : {nested(MAX_JSON_DEPTH + 1), nested(30000), nested(30000, '{', '}'),
                                  std::string(30000, '[')}) {
    EXPECT_FALSE(try_read_json(deep).has_value());
  }
  try {
    read_json("{\"a\": [\"[[[\",\n " + nested(600) + "]}");
    FAIL();
  } catch (const JsonReadError& e) {
    EXPECT_STREQ(e.what(), "nesting deeper than 512 levels at line 2, column 512");
    EXPECT_EQ(e.member(), "a");
  }
}

// The member being read is told to the caller (who decides whether to show
// it); outside any member's value it is empty.
TEST(JsonReader, TellsWhichTopLevelMemberWasBeingRead) {
  // Only the outermost object's members count: the first document breaks off inside "C" but
  // reports "B". In the second the value of "B" is already complete when the missing comma is
  // noticed, so no member is reported, and an array at the top never has one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"A": 1, "B": [1, {"C": "x)", "B"},
      {R"({"A": 1, "B": [1, {"C": 2}] "D": 3})", ""},
      {R"({"A": {"B": 1, "C": tru})", "A"},
      {R"([{"A": )", ""},
      {R"({"A": 1,)", ""},
  };
  for (const auto& [document, member] : cases) {
    try {
      read_json(document);
      ADD_FAILURE() << document;
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.member(), member) << document;
    }
  }
}

// Each case hides a secret right where the parser stops: the error must say
// where and what, never repeat the text it read.
TEST(JsonReader, ErrorsSayWhereAndWhatButNeverQuoteTheInput) {
  const std::string secret = "gsk_do_not_show_4242";
  struct Case {
    std::string document;
    std::string expected_start;
  };
  // Columns count from 1. In the third case seven characters come before the secret and it fills
  // columns 8 to 27, so the backslash is at 28 and the error points at the q, column 29.
  const std::vector<Case> cases = {
      {"{\"GROQ_API_KEYS\": [\"" + secret, "syntax error at line 1, column 40: "},
      {"{\n  \"k\": \"" + secret + "\x01\"}", "syntax error at line 2, column 29: "},
      {"{\"k\": \"" + secret + "\\q\"}", "syntax error at line 1, column 29: "},
      {"{\"k\": \"" + secret + "\xff\"}", "syntax error at line 1, column 28: "},
      {"{\"k\": " + secret + "}", "syntax error at line 1, column 7: "},
      {"", "syntax error at line 1, column 1: "},
      {"[1e999]", "a number too large to represent"},
  };
  for (const auto& [document, expected_start] : cases) {
    try {
      read_json(document);
      ADD_FAILURE() << document;
    } catch (const JsonReadError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(expected_start, 0), 0u) << what;
      EXPECT_EQ(what.find("do_not_show"), std::string::npos) << what;
      EXPECT_EQ(what.find("last read"), std::string::npos) << what;
      EXPECT_EQ(what.find("999"), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace kelvo::core::text
