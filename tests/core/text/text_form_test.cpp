/*
 * Tests to_text, which writes JSON values the way Python's str does: scalars against fixed texts,
 * lists and maps against Python's own output. A string on its own comes out unchanged, while one
 * inside a list or map is quoted and escaped.
 */
#include "kelvo/core/text/text_form.h"

#include <gtest/gtest.h>

#include "support/python_oracle.h"

namespace kelvo::core::text {
namespace {

TEST(TextForm, ScalarsAsThePromptsAndReportsWriteThem) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("text stays ünchanged\n"), "text stays ünchanged\n"},
      {Json(42), "42"},
      {Json(-7), "-7"},
      {Json(nullptr), "None"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(1.0), "1.0"},
      {Json(0.1), "0.1"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(to_text(value), expected) << value.dump();
}

TEST(TextForm, ListsAndMapsMatchPythonStr) {
  const std::vector<std::string> documents = {
      R"(["a", 1, null, true, 2.5, {"k": "v"}])",
      R"({"k": "v", "n": [], "m": {}})",
      R"(["it's", "say \"hi\"", "both ' and \"", "back\\slash", "tab\tline\n"])",
      R"(["café", "😀", "\u0000\u007f\u00a0\u200b\u2028", "\ud7ff"])",
  };
  std::string input;
  for (const auto& doc : documents) input += doc + "\n";
  // Writing encoded bytes to the buffer keeps the output independent of Python's locale. Newlines
  // inside the strings come out escaped, so each document still gives exactly one line.
  const auto expected = testing::run_python_lines(
      "import json,sys\nfor line in sys.stdin:\n    sys.stdout.buffer.write(str(json.loads(line)).encode()+b'\\n')\n",
      input);
  ASSERT_EQ(expected.size(), documents.size());
  for (size_t i = 0; i < documents.size(); ++i) EXPECT_EQ(to_text(Json::parse(documents[i])), expected[i]);
}

}  // namespace
}  // namespace kelvo::core::text
