/*
 * Checks clean_json_response against a table of replies and the text expected from each. The rows
 * follow its order of attempts: an object inside a fence, then the span from the first "{" to the
 * last "}", then the whole text trimmed. The result is cut-out text, not parsed JSON, so some rows
 * expect output that no parser would accept. One parameterised test runs every row and is named
 * after it.
 */
#include "kelvo/core/interpreter/clean_json.h"

#include <gtest/gtest.h>

namespace kelvo::core::interpreter {
namespace {

struct Case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string raw;
  std::string expected;
};
// GoogleTest finds this through the namespace of Case, so it must stay beside it. It keeps a row's
// raw bytes out of the test output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CleanJsonResponse : public testing::TestWithParam<Case> {};

// A fence counts only when nothing but space lies between the closing brace and the backticks. In
// trailing_text_inside_fence, "Done." breaks that, so the second attempt cuts from "{x}" to the
// last brace. In shortest_capture the cut ends at the first brace followed by a fence, even inside
// a string, which gives {"a": "}.
TEST_P(CleanJsonResponse, Extracts) { EXPECT_EQ(clean_json_response(GetParam().raw), GetParam().expected); }

// Expected values agree with Python's re (DOTALL, \s on text) on every row.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanJsonResponse,
    testing::Values(
        // First attempt: a fenced object.
        Case{"fenced_exactly", "```json\n{\"status\": \"done\"}\n```", "{\"status\": \"done\"}"},
        Case{"fenced_in_prose", "Sure, Boss!\n```json\n{\"a\": 1}\n```\nAnything else?", "{\"a\": 1}"},
        Case{"untagged_fence", "```\n{\"a\": 1}\n```", "{\"a\": 1}"},
        Case{"tag_touching_brace", "```json{\"a\":1}```", "{\"a\":1}"},
        Case{"line_breaks_inside", "```json\n{\n\"a\": 1\n}\n```", "{\n\"a\": 1\n}"},
        Case{"nested_object_whole", "```json\n{\"a\": {\"b\": {}}}\n```", "{\"a\": {\"b\": {}}}"},
        Case{"first_of_two_blocks", "```json\n{\"a\": 1}\n```\ntext\n```json\n{\"b\": 2}\n```", "{\"a\": 1}"},
        Case{"shortest_capture", "```{\"a\": \"} ```\"}```", "{\"a\": \"}"},
        // The leftmost fence wins even when its capture runs into a later block.
        Case{"leftmost_fence_wins", "```\n{\"a\": 1}\nx\n```json\n{\"b\": 2}\n```",
             "{\"a\": 1}\nx\n```json\n{\"b\": 2}"},
        Case{"unicode_space_around_capture", "```json\u00a0\u2028{\"a\": 1}\u3000\u0085```", "{\"a\": 1}"},
        Case{"file_separator_is_space", "```json\x1c{\"a\": 1}\x1f```", "{\"a\": 1}"},
        // Second attempt: first "{" to last "}".
        Case{"upper_case_tag", "```JSON\n{\"a\": 1}\n```\nsee {x}", "{\"a\": 1}\n```\nsee {x}"},
        Case{"other_tag", "```jsonc\n{\"a\": 1}\n``` {b}", "{\"a\": 1}\n``` {b}"},
        Case{"trailing_text_inside_fence", "Plan: {x} then ```json\n{\"a\": 1}\nDone.\n```",
             "{x} then ```json\n{\"a\": 1}"},
        Case{"zero_width_space_is_not_space", "```json\n{\"a\": 1}\u200b``` {b}", "{\"a\": 1}\u200b``` {b}"},
        Case{"two_objects_in_prose", "First {\"a\": 1} and then {\"b\": 2}.", "{\"a\": 1} and then {\"b\": 2}"},
        Case{"gateway_answer_unchanged",
             "{\"status\": \"error\", \"reply\": \"Please configure a Groq API key to start chatting. Run \\\"kelvo "
             "onboard\\\" to set it up.\", \"actions\": [], \"thought\": \"No API keys\"}",
             "{\"status\": \"error\", \"reply\": \"Please configure a Groq API key to start chatting. Run \\\"kelvo "
             "onboard\\\" to set it up.\", \"actions\": [], \"thought\": \"No API keys\"}"},
        // Fallback: the whole text, trimmed.
        Case{"no_braces", "  I cannot help \n", "I cannot help"},
        Case{"unicode_space_trimmed", "\u3000 hi \u2029\x1c", "hi"},
        Case{"zero_width_space_kept", "\u200b hi ", "\u200b hi"}, Case{"open_brace_only", "{ no close", "{ no close"},
        Case{"close_before_open", " } x { ", "} x {"}, Case{"empty", "", ""}, Case{"only_space", " \n\t\u00a0", ""},
        // Bytes that are not UTF-8 read as U+FFFD.
        Case{"bad_bytes_around_object", "\xff{\"a\": \"\xc3\"}\xfe", "{\"a\": \"\xef\xbf\xbd\"}"},
        Case{"bad_bytes_in_fallback", "\xff hi", "\xef\xbf\xbd hi"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kelvo::core::interpreter
