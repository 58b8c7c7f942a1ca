/*
 * Tests the writers against Python itself: to_json_text against json.dumps and float_repr against
 * repr, with inputs sent to a Python script one per line and its output lines compared by
 * position. Very deep documents and values that JSON cannot express have expected texts written
 * out here instead, and the deep one also goes through to_text.
 */
#include "kelvo/core/text/json_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "kelvo/core/text/text_form.h"
#include "support/python_oracle.h"

namespace kelvo::core::text {
namespace {

// Each input is parsed and written again; Python's json.dumps(json.loads(x)) is the oracle.
const std::vector<std::string> DOCUMENTS = {
    R"({"b": 1, "a": 2, "c": {"z": [], "y": {}}})",
    R"(["caf\u00e9", "日本語", "emoji 😀 and 🇵🇰", "\u0000\u001f\u007f\u0080"])",
    R"({"quote\"back\\slash": "tab\tnew\nline\rfeed\fbell\b", "slash": "a/b"})",
    R"([1.0, 0.1, -0.0, 1e16, 1e15, 123456789012345678, 5866260975685810.0, 704697436789569.2])",
    R"([0.0001, 0.00001, 1.5e-7, 3.14159, 2.5e+300, -1.7976931348623157e308, 1e-320, 100.0])",
    R"([-9223372036854775808, 18446744073709551615, 0, -1])",
    R"({"nested": [[["deep"]], {"k": [true, false, null]}], "dup": 1, "dup": 2})",
    R"("\ud83d\ude00 surrogate pair written out")",
    R"([])",
    R"({})",
    R"("")",
};

// The script reads line by line, so a document must not contain a real line break. The raw strings
// keep \n as two characters, which only the JSON parsers turn into a newline.
TEST(JsonWriter, MatchesPythonJsonDumpsByteForByte) {
  std::string script = "import json,sys\nfor line in sys.stdin:\n    print(json.dumps(json.loads(line)))\n";
  std::string input;
  for (const auto& doc : DOCUMENTS) input += doc + "\n";
  const auto expected = testing::run_python_lines(script, input);
  ASSERT_EQ(expected.size(), DOCUMENTS.size());
  for (size_t i = 0; i < DOCUMENTS.size(); ++i) {
    EXPECT_EQ(to_json_text(Json::parse(DOCUMENTS[i])), expected[i]) << DOCUMENTS[i];
  }
}

TEST(JsonWriter, FloatsMatchPythonReprOnRandomValues) {
  // The fixed seed repeats the same sequence of raw bits on every run, so a failing value can be
  // met again.
  std::mt19937_64 random(20261230);
  std::vector<double> values;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    double value;
    switch (i % 3) {
      case 0: value = std::uniform_real_distribution<double>(-1e6, 1e6)(random); break;
      case 1: value = std::ldexp(std::uniform_real_distribution<double>(1, 2)(random),
                                 std::uniform_int_distribution<int>(-80, 80)(random)); break;
      default: {
        // Raw bit patterns reach extreme exponents and subnormal numbers that the two ranges above
        // never produce. Infinities and NaN are replaced here, and their JSON spelling has its own
        // test below.
        const std::uint64_t bits = random();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) value = 0.5;
      }
    }
    values.push_back(value);
    char hex[64];
    // Hexadecimal notation carries the double exactly, so Python formats the same value and no
    // decimal rounding on the way can blur the comparison.
    std::snprintf(hex, sizeof hex, "%a\n", value);
    input += hex;
  }
  const auto expected = testing::run_python_lines(
      "import sys\nfor line in sys.stdin:\n    print(repr(float.fromhex(line.strip())))\n", input);
  ASSERT_EQ(expected.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(float_repr(values[i]), expected[i]);
}

// Documents far deeper than any reader accepts, built in place: writing them
// must cost heap, not stack.
TEST(JsonWriter, DeepDocumentsAreWrittenWholeWithoutRecursion) {
  constexpr int DEPTH = 200000;
  Json document = Json::array();
  Json* inner = &document;
  for (int i = 0; i < DEPTH; ++i) {
    inner->push_back(1);
    inner->push_back(Json::object());
    // The pointer stays valid because an array is not appended to again once inner has moved
    // inside it. Each round adds two levels, an array and an object, which makes 400,000 around
    // the innermost empty array.
    inner = &inner->back()["k"];
    *inner = Json::array();
  }
  std::string expected;
  for (int i = 0; i < DEPTH; ++i) expected += "[1, {\"k\": ";
  expected += "[]";
  for (int i = 0; i < DEPTH; ++i) expected += "}]";
  // A plain comparison keeps a failure from printing two texts of about 2.4 million characters
  // each.
  EXPECT_TRUE(to_json_text(document) == expected);
  std::string expected_text;
  for (int i = 0; i < DEPTH; ++i) expected_text += "[1, {'k': ";
  expected_text += "[]";
  for (int i = 0; i < DEPTH; ++i) expected_text += "}]";
  EXPECT_TRUE(to_text(document) == expected_text);
}

TEST(JsonWriter, NonFiniteAndInvalidUtf8) {
  EXPECT_EQ(to_json_text(Json::array({std::nan(""), INFINITY, -INFINITY})), "[NaN, Infinity, -Infinity]");
  // The literal is in two pieces because b is a hex digit and would otherwise be read as part of
  // the \xff escape.
  EXPECT_EQ(to_json_text(Json(std::string("a\xff" "b"))), R"("a\ufffdb")");
}

}  // namespace
}  // namespace kelvo::core::text
