/*
 * Checks how a model's JSON answer becomes an AIResponse with its actions, how an action is
 * written back to JSON text, and which inputs end in a SchemaError. The small tests hand literal
 * JSON to build, and a table holds the inputs that must fail, each with a piece of the expected
 * error text. The last test takes the longer path: clean_json_response cuts out the JSON,
 * read_json parses it under a depth limit, from_json builds the record, and to_map with
 * to_json_text writes the action out again.
 */
#include "kelvo/schema/ai_response.h"

#include <gtest/gtest.h>

#include "kelvo/core/interpreter/clean_json.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/text_form.h"

namespace kelvo::schema {
namespace {

using core::text::to_json_text;

// Parsing comes before building, so a literal that is not well-formed fails in Json::parse and
// never reaches from_json; a test of SchemaError needs valid JSON of the wrong shape.
AIResponse build(const char* json) { return AIResponse::from_json(Json::parse(json)); }

TEST(Status, JsonValuesRoundTrip) {
  // The round trip holds for whatever spelling both functions share, so one written form is pinned
  // below as well. A new status has to be added to this list by hand to be covered.
  for (const auto status : {Status::DONE, Status::AWAITING_DATA, Status::NEEDS_CLARITY, Status::ERROR}) {
    EXPECT_EQ(parse_status(status_value(status)), status);
  }
  EXPECT_EQ(status_value(Status::AWAITING_DATA), "awaiting_data");
  // Matching is exact: neither upper case nor a trailing space is forgiven.
  EXPECT_EQ(parse_status("DONE"), std::nullopt);
  EXPECT_EQ(parse_status("done "), std::nullopt);
}

TEST(AIResponse, BuildsFullWorkerAnswer) {
  const auto res = build(R"({"status": "awaiting_data", "reply": "Checking...", "thought": "look",
      "context_cache": {"k": 1}, "extra": [1],
      "actions": [{"module": "identity", "command": "fetch", "args": "all"},
                  {"module": "schedules", "command": "remove", "args": [1, 2]}]})");
  EXPECT_EQ(res.status, Status::AWAITING_DATA);
  EXPECT_EQ(res.reply, "Checking...");
  EXPECT_EQ(res.thought, "look");
  ASSERT_EQ(res.actions.size(), 2u);
  // The comparison is on text, so member order and spacing count too. args keeps the JSON type it
  // came with, here a string and below a list.
  EXPECT_EQ(to_json_text(to_map(res.actions[0])), R"({"module": "identity", "command": "fetch", "args": "all"})");
  EXPECT_EQ(to_json_text(to_map(res.actions[1])), R"({"module": "schedules", "command": "remove", "args": [1, 2]})");
}

TEST(AIResponse, AbsentAndNullMembers) {
  const auto minimal = build(R"({"status": "done"})");
  EXPECT_EQ(minimal.thought, std::nullopt);
  EXPECT_EQ(minimal.reply, std::nullopt);
  EXPECT_TRUE(minimal.actions.empty());

  const auto nulls = build(R"({"status": "done", "thought": null, "reply": null})");
  EXPECT_EQ(nulls.thought, std::nullopt);
  EXPECT_EQ(nulls.reply, std::nullopt);
}

TEST(AIResponse, ContextCacheChangesNothing) {
  for (const char* json : {R"({"status": "done", "reply": "ok", "actions": []})",
                           R"({"status": "done", "reply": "ok", "actions": [], "context_cache": {}})",
                           R"({"status": "done", "reply": "ok", "actions": [], "context_cache": "anything"})"}) {
    const auto res = build(json);
    EXPECT_EQ(res.status, Status::DONE) << json;
    EXPECT_EQ(res.reply, "ok") << json;
    EXPECT_TRUE(res.actions.empty()) << json;
  }
}

TEST(AIResponse, BuildsTheGatewayFailureAnswers) {
  const auto res = build(
      R"({"status": "error", "reply": "I am currently unable to connect to my language engine. Please try again shortly.", "actions": [], "thought": "All API keys failed"})");
  EXPECT_EQ(res.status, Status::ERROR);
  EXPECT_EQ(res.thought, "All API keys failed");
  EXPECT_TRUE(res.actions.empty());
}

TEST(Action, AbsentMembersAreEmptyNullOnesStayNull) {
  const auto absent = Action::from_json(Json::object());
  EXPECT_EQ(absent.module, "");
  EXPECT_EQ(absent.command, "");
  EXPECT_TRUE(absent.args.is_null());
  EXPECT_EQ(to_json_text(to_map(absent)), R"({"module": "", "command": "", "args": null})");

  // The input names args first and has b before a. The output below puts module and command first,
  // yet keeps b before a, so the members inside args are not sorted.
  const auto nulls = Action::from_json(Json::parse(R"({"args": {"b": 1, "a": 2}, "command": null, "module": null})"));
  EXPECT_EQ(nulls.module, std::nullopt);
  EXPECT_EQ(nulls.command, std::nullopt);
  const Json map = to_map(nulls);
  EXPECT_EQ(to_json_text(map), R"({"module": null, "command": null, "args": {"b": 1, "a": 2}})");
  EXPECT_EQ(core::text::to_text(map["module"]), "None");
}

struct FailCase {
  const char* name;
  const char* json;
  const char* named;  // what the error text must mention
};
// GoogleTest finds this by the argument's type; without it a failing case would be shown as the
// raw bytes of its pointers.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class AIResponseFails : public testing::TestWithParam<FailCase> {};

TEST_P(AIResponseFails, WithUsefulText) {
  const auto& c = GetParam();
  // EXPECT_THROW would check the type alone, and here the text matters too. An exception of
  // another type leaves the body and fails the test.
  try {
    build(c.json);
    FAIL() << "built from " << c.json;
  } catch (const SchemaError& error) {
    EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
  }
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. In action_not_object the index counts from 0: {} at 0 is a valid action, so the
// error names actions[1].
INSTANTIATE_TEST_SUITE_P(
    Cases, AIResponseFails,
    testing::Values(
        FailCase{"not_object", R"(["done"])", "expected a JSON object"},
        FailCase{"status_absent", R"({"reply": "hi"})", "\"status\" is missing"},
        FailCase{"status_null", R"({"status": null})", "\"status\" must be one of"},
        FailCase{"status_unknown", R"({"status": "finished"})", "got string 'finished'"},
        FailCase{"status_upper_case", R"({"status": "DONE"})", "'DONE'"},
        FailCase{"status_number", R"({"status": 1})", "got number 1"},
        FailCase{"reply_number", R"({"status": "done", "reply": 5})", "\"reply\""},
        FailCase{"thought_list", R"({"status": "done", "thought": []})", "\"thought\""},
        FailCase{"actions_object", R"({"status": "done", "actions": {}})", "\"actions\" must be a list, got object"},
        FailCase{"actions_null", R"({"status": "done", "actions": null})", "\"actions\" must be a list, got null"},
        FailCase{"action_not_object", R"({"status": "done", "actions": [{}, "fetch"]})", "actions[1]"},
        FailCase{"action_module_number", R"({"status": "done", "actions": [{"module": 7}]})", "\"module\""},
        FailCase{"action_command_list", R"({"status": "done", "actions": [{"command": ["a"]}]})", "\"command\""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AIResponse, LongValuesAreCutInErrorText) {
  // A status of 500 characters is unknown, and the whole message must stay under 200, so it cannot
  // quote the value in full.
  const std::string reply(500, 'x');
  try {
    AIResponse::from_json(Json{{"status", reply}});
    FAIL();
  } catch (const SchemaError& error) {
    EXPECT_LT(std::string(error.what()).size(), 200u) << error.what();
  }
}

// A worker answer is read the way the engine reads it: cut out of the model's
// text, parsed, built into the record, its actions written for the executor.
// Far too deep is a failure of that answer (a guard catches it); as deep as
// allowed goes through every step.
TEST(AIResponse, DeepWorkerAnswersFailAsInputOrGoThroughWhole) {
  auto answer = [](int depth) {
    return "Here you go:\n```json\n{\"status\": \"done\", \"actions\": [{\"module\": \"identity\", \"args\": " +
           std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') + "}]}\n```";
  };
  // The depth given is that of args alone. Even MAX_JSON_DEPTH is too much, since three levels lie
  // around args, and the failure comes from read_json, before any record is built.
  for (const int depth : {30000, core::text::MAX_JSON_DEPTH}) {
    EXPECT_THROW(core::text::read_json(core::interpreter::clean_json_response(answer(depth))),
                 core::text::JsonReadError);
  }
  const int allowed = core::text::MAX_JSON_DEPTH - 3;  // the answer, its list of actions and the action hold the rest
  const auto plan = AIResponse::from_json(core::text::read_json(core::interpreter::clean_json_response(answer(allowed))));
  ASSERT_EQ(plan.actions.size(), 1u);
  const std::string nested = std::string(static_cast<size_t>(allowed), '[') + std::string(static_cast<size_t>(allowed), ']');
  EXPECT_EQ(to_json_text(to_map(plan.actions[0])), R"({"module": "identity", "command": "", "args": )" + nested + "}");
  EXPECT_EQ(core::text::to_text(plan.actions[0].args), nested);
}

}  // namespace
}  // namespace kelvo::schema
