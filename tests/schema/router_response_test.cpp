/*
 * Checks how RouterResponse reads its three optional texts from JSON and what it refuses. One
 * parameterized table pairs JSON with the expected members, the other pairs bad JSON with a piece
 * of text that the SchemaError must contain. Absent and null members both give nullopt, unknown
 * members are ignored, and a present member of another type is an error.
 */
#include "kelvo/schema/router_response.h"

#include <gtest/gtest.h>

#include "kelvo/schema/members.h"

namespace kelvo::schema {
namespace {

struct BuildCase {
  const char* name;
  const char* json;
  std::optional<std::string> thought, module, response;
};
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class RouterResponseBuilds : public testing::TestWithParam<BuildCase> {};

TEST_P(RouterResponseBuilds, ReadsMembers) {
  const auto& c = GetParam();
  const auto res = RouterResponse::from_json(Json::parse(c.json));
  EXPECT_EQ(res.thought, c.thought);
  EXPECT_EQ(res.module, c.module);
  EXPECT_EQ(res.response, c.response);
}

// An empty string stays an empty string and the text "NULL" stays text; only a missing member or a
// JSON null gives nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouterResponseBuilds,
    testing::Values(BuildCase{"full", R"({"thought": "t", "module": "schedules", "response": ""})", "t", "schedules",
                              ""},
                    BuildCase{"absent", R"({})", std::nullopt, std::nullopt, std::nullopt},
                    BuildCase{"null", R"({"thought": null, "module": null, "response": null})", std::nullopt,
                              std::nullopt, std::nullopt},
                    BuildCase{"text_null_kept", R"({"module": "NULL", "response": "hi"})", std::nullopt, "NULL", "hi"},
                    // The gateway's failure answer is in the worker format: it builds, with no module and no response.
                    BuildCase{"worker_format_ignored",
                              R"({"status": "error", "reply": "r", "actions": [], "thought": "All API keys failed"})",
                              "All API keys failed", std::nullopt, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// The unnamed namespace keeps this type apart from the one of the same name in the AIResponse
// tests, so both can be linked into one program.
struct FailCase {
  const char* name;
  const char* json;
  const char* named;  // what the error text must mention
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class RouterResponseFails : public testing::TestWithParam<FailCase> {};

TEST_P(RouterResponseFails, WithUsefulText) {
  const auto& c = GetParam();
  try {
    RouterResponse::from_json(Json::parse(c.json));
    FAIL() << "built from " << c.json;
  } catch (const SchemaError& error) {
    EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
  }
}

// The first four have a root that is not an object, where the error gives the type and, for text
// and number, the value. The last three have one member of the wrong type, and the error must
// quote its name.
INSTANTIATE_TEST_SUITE_P(Cases, RouterResponseFails,
                         testing::Values(FailCase{"array", "[]", "expected a JSON object, got array"},
                                         FailCase{"text", R"("hello")", "got string 'hello'"},
                                         FailCase{"null", "null", "got null"},
                                         FailCase{"number", "42", "got number 42"},
                                         FailCase{"module_number", R"({"module": 3})", "\"module\""},
                                         FailCase{"response_object", R"({"response": {}})", "\"response\""},
                                         FailCase{"thought_bool", R"({"thought": true})", "\"thought\""}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kelvo::schema
