/*
 * Runs JSON actions through execute_action and checks the exact string handed back to the model,
 * along with log lines, stored tasks and requests sent. The fixture owns two fake HTTP servers; a
 * World wires the engine's services to them and carries the task allowance that its calls share.
 * The two tables build a new World for each row, so task ids start at 1 and no row depends on
 * another. Tests of lasting state keep one World over several calls instead.
 */
#include "kelvo/core/interpreter/action_executor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "kelvo/core/logging/log.h"
#include "support/log_capture.h"
#include "support/fake_http_server.h"
#include "support/engine_world.h"

namespace kelvo::core::interpreter {
namespace {

using testing::LogCapture;
using logging::Level;

// The web search row of the first table expects this same text after "DATA: ", so both must change
// together. Its query is "q" although that row asks for "weather": the result comes from the
// service's reply, not from the request.
constexpr const char* SEARCH_ANSWER =
    R"({"query": "q", "answer": "Sunny", "results": [{"title": "t", "url": "https://a.example/x", "content": "c"}]})";

// The executor over real services, with the fake bridge and search service of the test.
struct World : testing::EngineWorld {
  World(const std::string& tavily_url, int bridge_port)
      : EngineWorld({.bridge_port = bridge_port, .tavily_url = tavily_url}) {
    // The lambda is stored and called later, by the first search, so it copies the URL instead of
    // holding the constructor's reference. It does hold this, so a World must stay where it was
    // built.
    context.bind_web_search = [this, tavily_url] {
      ++web_search_bindings;
      return web_search::SearchClient(http, "tvly-test-key-000001", tavily_url);
    };
  }
  int web_search_bindings = 0;
  TaskAllowance allowance;  // one run's
};

// The result string the model reads; the world's allowance stands for one run.
std::string execute(World& world, const Json& action) {
  // Tasks added through here count together until a test assigns a new TaskAllowance. Tasks put
  // straight into world.registry bypass the count.
  return execute_action(world.context, action, world.allowance).text;
}

class ActionExecutorTest : public ::testing::Test {
 protected:
  // Both services answer with success by default. A later reply() for the same route takes over,
  // which tests use to switch to a failure halfway through.
  ActionExecutorTest() {
    bridge.reply("POST", "/send", 200, R"({"ok": true})");
    tavily.reply("POST", "/search", 200, SEARCH_ANSWER);
  }

  testing::FakeHttpServer bridge;
  testing::FakeHttpServer tavily;
};

// How names are read: the module is lower-cased, the word "module" is taken out and outer blanks
// are trimmed, so "Identity Module" becomes "identity", while "web_search_module" leaves
// "web_search_" and matches nothing. The command is lower-cased but not trimmed, so " fetch" is
// unknown. A null module reads as "none", a missing one as an empty name. In an identity fetch a
// repeated key appears once, "all" returns the whole profile even after another key, and missing
// args look up a key called "None".
TEST_F(ActionExecutorTest, EveryHandlerAndFailureGivesItsResultStringAndLogLine) {
  struct Case {
    const char* action;
    std::string result;
    // Consulted only when a logged text is given; rows with Info and "" name them just to reach
    // the setup function.
    Level level = Level::Info;
    std::string logged = "";  // a line of `level` that must be there ("" for none)
    std::function<void(World&)> before = nullptr;
  };
  // Gives the row a task with ID 1, as the registry of its World is still empty.
  const auto one_task = [](World& w) { w.registry.add_job(schedules::JobFields{"Water", "direct", "Drink.", "interval", {{"hours", 1}}}); };
  // How schedule args are read: an id of 0 and an empty "updates" count as missing. " 1 " and 1.9
  // both reach task 1, as blanks are ignored and the fraction is cut off, while "one" is an error.
  // A removal takes a single id or a list and reports each id, found or not; an empty list
  // succeeds with an empty report. The next_run_time of 11:30 is a literal, so that row relies on
  // EngineWorld starting at a fixed time.
  const std::vector<Case> cases = {
      // Reading the action and the dispatch.
      {R"({})", "ERROR: Unknown module '' or command ''.", Level::Warning, "Unknown module or command: :"},
      {R"("not a map")", "ERROR: Unknown module '' or command ''.", Level::Warning, "Unknown module or command: :"},
      {R"({"module": null, "command": "fetch"})", "ERROR: Unknown module 'none' or command 'fetch'.", Level::Warning,
       "Unknown module or command: none:fetch"},
      {R"({"module": "Identity Module", "command": "FETCH", "args": ["tone"]})", R"(DATA: {"tone": "Professional"})"},
      {R"({"module": "identity", "command": " fetch"})", "ERROR: Unknown module 'identity' or command ' fetch'.",
       Level::Warning, "Unknown module or command: identity: fetch"},
      {R"({"module": "web_search_module", "command": "search"})",
       "ERROR: Unknown module 'web_search_' or command 'search'."},
      {R"({"module": "schedules", "command": "get"})", "ERROR: Unknown module 'schedules' or command 'get'.",
       Level::Warning, "Unknown module or command: schedules:get"},
      // Identity.
      {R"({"module": "identity", "command": "fetch"})", R"(DATA: {"None": "Not found"})"},
      {R"({"module": "identity", "command": "fetch", "args": ["tone", "age", "tone"]})",
       R"(DATA: {"tone": "Professional", "age": "Not found"})"},
      {R"({"module": "identity", "command": "fetch", "args": ["tone", "all"]})",
       R"(DATA: {"bot_name": "Kelvo", "owner": "Boss", "tone": "Professional", "response_type": "Concise"})"},
      {R"({"module": "identity", "command": "fetch", "args": "owner"})", R"(DATA: {"owner": "Boss"})"},
      {R"({"module": "identity", "command": "fetch", "args": ["city"]})", R"(DATA: {"city": "Lahore \ud83c\uddf5\ud83c\uddf0"})",
       Level::Info, "", [](World& w) { w.identity.update_identity({{"city", "Lahore 🇵🇰"}}); }},
      {R"({"module": "identity", "command": "update", "args": {"age": "22", "city": "Lahore"}})",
       "SUCCESS: Identity updated.", Level::Success, "Identity updated with keys: ['age', 'city']"},
      {R"({"module": "identity", "command": "add", "args": {"age": "22"}})", "SUCCESS: Identity updated."},
      {R"({"module": "identity", "command": "update", "args": "age 22"})", "ERROR: Requires a dictionary.",
       Level::Warning, "Action update requires a dict, got str"},
      {R"({"module": "identity", "command": "remove", "args": ["hobby", "owner"]})", "SUCCESS: Removed: ['hobby']",
       Level::Success, "Removed identity keys: ['hobby']", [](World& w) { w.identity.update_identity({{"hobby", "chess"}}); }},
      {R"({"module": "identity", "command": "remove", "args": "nothing"})", "SUCCESS: Removed: []"},
      // Schedules.
      {R"({"module": "schedules", "command": "add", "args": {"title": "Water", "mode": "direct",
           "fixed_content": "Drink.", "trigger_type": "interval", "trigger_args": {"hours": 1}}})",
       "SUCCESS: Created task with ID: 1", Level::Success, "Task scheduled successfully (ID: 1)"},
      {R"({"module": "schedules", "command": "add", "args": {"title": "Water", "mode": "weekly"}})",
       "ERROR: Scheduling failed: mode: must be one of \"direct\", \"llm\", \"autonomous\", got string 'weekly'",
       Level::Error, "Schedules manager returned None for add_job"},
      {R"({"module": "schedules", "command": "add", "args": ["Water"]})",
       "ERROR: schedules add needs a map of arguments, got list", Level::Error,
       "Action Execution Exception: schedules add needs a map of arguments, got list"},
      {R"({"module": "schedules", "command": "fetch", "args": ["all"]})",
       R"(DATA: [{"id": 1, "title": "Water", "mode": "direct", "fixed_content": "Drink.", "trigger_type": "interval", )"
       R"("trigger_args": {"hours": 1}, "fetch_module": null, "fetch_args": null, "start_date": null, )"
       R"("end_date": null, "next_run_time": "2026-04-18 11:30:00"}])",
       Level::Info, "", one_task},
      {R"({"module": "schedules", "command": "fetch"})", "DATA: []"},
      {R"({"module": "schedules", "command": "update", "args": {"id": 0, "updates": {"title": "x"}}})",
       "ERROR: Update requires 'id' and 'updates' dictionary."},
      {R"({"module": "schedules", "command": "update", "args": {"id": 1}})",
       "ERROR: Update requires 'id' and 'updates' dictionary."},
      {R"({"module": "schedules", "command": "update", "args": {"id": 1, "updates": ""}})",
       "ERROR: Update requires 'id' and 'updates' dictionary."},
      {R"({"module": "schedules", "command": "update", "args": {"id": " 1 ", "updates": {"title": "Hydrate"}}})",
       "SUCCESS: Schedule updated.", Level::Info, "", one_task},
      {R"({"module": "schedules", "command": "update", "args": {"id": 1.9, "updates": {"title": "Hydrate"}}})",
       "SUCCESS: Schedule updated.", Level::Info, "", one_task},
      {R"({"module": "schedules", "command": "update", "args": {"id": 7, "updates": {"title": "Hydrate"}}})",
       "ERROR: Schedule update failed."},
      {R"({"module": "schedules", "command": "update", "args": {"id": 1, "updates": {"start_date": "2027-01-01"}}})",
       "ERROR: Schedule update failed.", Level::Error, "Task 1 not updated", one_task},
      {R"({"module": "schedules", "command": "update", "args": {"id": "one", "updates": {"title": "x"}}})",
       "ERROR: cannot read string 'one' as a task id", Level::Error,
       "Action Execution Exception: cannot read string 'one' as a task id"},
      {R"({"module": "schedules", "command": "remove", "args": 1})", "SUCCESS: ID 1: Removed", Level::Info,
       "Schedule removal results: ['ID 1: Removed']", one_task},
      {R"({"module": "schedules", "command": "delete", "args": ["1", 2]})", "SUCCESS: ID 1: Removed, ID 2: Not found",
       Level::Info, "", one_task},
      {R"({"module": "schedules", "command": "remove", "args": []})", "SUCCESS: "},
      {R"({"module": "schedules", "command": "remove", "args": [null]})", "ERROR: cannot read null as a task id"},
      // Web search.
      {R"({"module": "web_search", "command": "search", "args": {"query": "weather", "days": null}})",
       std::string("DATA: ") + R"({"query": "q", "answer": "Sunny", "results": [{"title": "t", "url": "https://a.example/x", "content": "c"}]})"},
      {R"({"module": "web_search", "command": "search", "args": "weather"})",
       "ERROR: web_search search needs a map of arguments, got str"},
      {R"({"module": "web_search", "command": "search"})",
       "ERROR: web_search search needs a map of arguments, got NoneType"},
  };
  for (const auto& c : cases) {
    World world(tavily.base_url(), bridge.port());
    // Setup runs before the capture starts; otherwise a line it logs could become the first record
    // and fail the prefix check below.
    if (c.before) c.before(world);
    LogCapture log;
    EXPECT_EQ(execute(world, Json::parse(c.action)), c.result) << c.action;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.level, c.logged)) << c.action;
    }
    const auto records = log.records();
    // front() on an empty vector is undefined, so this must stop the test, not just note a
    // failure.
    ASSERT_FALSE(records.empty()) << c.action;
    // rfind with position 0 can match only at the start, which makes this a prefix test. It holds
    // for unknown modules and failed actions too.
    EXPECT_EQ(records.front().message.rfind("⚡ EXECUTING ACTION: ", 0), 0u) << "logged first: " << c.action;
  }
}

// The bounds against a runaway model, as the model meets them: each refusal
// names the field or the limit, so that it can tell the owner.
TEST_F(ActionExecutorTest, TheBoundsAreRefusedWithTheirReason) {
  // One "schedules add" and the result expected of it. Several limits are tested on both sides: 59
  // and 60 seconds, 4,096 and 4,097 characters.
  struct Case {
    const char* what;
    Json args;  // of a "schedules add"; "fixed_content" defaults to a short text
    std::string result;
    std::function<void(World&)> before = nullptr;
  };
  // Fills in an otherwise valid direct task, so that a refusal can come only from what the row
  // changes.
  const auto add = [](const Json& trigger_type, const Json& trigger_args) {
    return Json{{"title", "Ping"}, {"mode", "direct"}, {"fixed_content", "Ping."}, {"trigger_type", trigger_type},
                {"trigger_args", trigger_args}};
  };
  const auto with_text = [&](const std::string& text) {
    Json args = add("interval", {{"hours", 1}});
    args["fixed_content"] = text;
    return args;
  };
  std::string accents;
  // Each é takes two bytes in UTF-8, so this text has 4,096 characters but 8,192 bytes. The row
  // that accepts it shows that the limit counts characters; one more "!" tips it over.
  for (int i = 0; i < 4'096; ++i) accents += "\u00e9";
  const std::string seconds_refused =
      "ERROR: Scheduling failed: trigger_args.second: '*' allows 60 seconds of each minute, but a task fires at most "
      "once a minute; give one second (such as 0) or leave it out";
  // Doubles as the marker for success: the loop expects the task count to grow only in rows with
  // this result.
  const std::string created = "SUCCESS: Created task with ID: 1";
  // clang-format off
  const std::vector<Case> cases = {
      {"a thousandth of a second", add("interval", {{"seconds", 0.001}}),
       "ERROR: Scheduling failed: trigger_args: the interval is 0.001 seconds, but a task fires at most once a "
       "minute; the shortest interval is 60 seconds"},
      {"59 seconds", add("interval", {{"seconds", 59}}),
       "ERROR: Scheduling failed: trigger_args: the interval is 59 seconds, but a task fires at most once a minute; "
       "the shortest interval is 60 seconds"},
      {"a minute", add("interval", {{"seconds", 60}}), created},
      {"every second", add("cron", {{"second", "*"}}), seconds_refused},
      {"every second for a year", add("cron", {{"year", 2027}, {"second", "*"}}), seconds_refused},
      {"once a minute", add("cron", {{"second", 0}}), created},
      {"year 9999 as a date", add("date", {{"run_date", "9999-12-31 09:00:00"}}),
       "ERROR: Scheduling failed: run_date: '9999-12-31 09:00:00' is after 2100, the last year a task can be set in"},
      {"year 9999 as a cron year", add("cron", {{"year", 9999}}),
       "ERROR: Scheduling failed: trigger_args.year: 9999 is outside 1970-2100"},
      {"the last second of 2100", add("date", {{"run_date", "2100-12-31 23:59:59"}}), created},
      {"an end after 2100", [&] { Json a = add("cron", {{"hour", 9}}); a["end_date"] = "2101-01-01"; return a; }(),
       "ERROR: Scheduling failed: end_date: '2101-01-01' is after 2100, the last year a task can be set in"},
      {"4,096 characters", with_text(accents), created},
      {"4,097 characters", with_text(accents + "!"),
       "ERROR: Scheduling failed: fixed_content: 4097 characters, more than the 4096 a task's message or "
       "instruction may have"},
      {"a mebibyte", with_text(std::string(1 << 20, 'x')),
       "ERROR: Scheduling failed: fixed_content: 1048576 characters, more than the 4096 a task's message or "
       "instruction may have"},
      {"the 1,001st task", add("interval", {{"hours", 1}}),
       "ERROR: Scheduling failed: 1000 tasks are kept already, the most there can be; remove tasks that are no "
       "longer needed first",
       [](World& w) {
         // Adding straight to the registry leaves the run's allowance untouched. Through execute,
         // the 21st add would be refused by the per-run limit and the registry's bound of 1,000
         // would never be reached.
         for (int i = 0; i < 1'000; ++i) w.registry.add_job({"Water", "direct", "Drink.", "interval", {{"hours", 1}}});
       }},
      {"the 21st task of one run", add("interval", {{"hours", 1}}),
       "ERROR: Scheduling failed: one conversation can add at most 20 tasks, and this one has added 20 already; tell "
       "Sam to ask for the rest in another message.",
       [](World& w) {
         w.identity.update_identity({{"owner", "Sam"}});  // the model is told the owner's name, as the owner is
         const Json one = Json::parse(R"({"module": "schedules", "command": "add", "args": {"title": "Water",
             "mode": "direct", "fixed_content": "Drink.", "trigger_type": "interval", "trigger_args": {"hours": 1}}})");
         // These go through execute so that they use up this World's allowance. The row's own add
         // is then number 21, while the registry holds just 20 tasks, far below its own bound.
         for (int i = 0; i < 20; ++i) EXPECT_EQ(execute(w, one), fmt::format("SUCCESS: Created task with ID: {}", i + 1));
       }},
  };
  // clang-format on
  for (const auto& c : cases) {
    World world(tavily.base_url(), bridge.port());
    if (c.before) c.before(world);
    const size_t tasks_before = world.registry.get_jobs().size();
    const std::string result = execute(world, {{"module", "schedules"}, {"command", "add"}, {"args", c.args}});
    EXPECT_EQ(result, c.result) << c.what;
    // The bool adds 1 when a row expects a task and got it, and 0 for a refusal. The 1,001st task
    // thus leaves the count at 1,000: a refused add must store nothing.
    EXPECT_EQ(world.registry.get_jobs().size(), tasks_before + (result == c.result && c.result == created)) << c.what;
  }
  // The next run may add again, and a removal makes room under the registry's bound.
  World world(tavily.base_url(), bridge.port());
  world.allowance = TaskAllowance{};
  const Json one = Json::parse(R"({"module": "schedules", "command": "add", "args": {"title": "Water", "mode": "direct",
      "fixed_content": "Drink.", "trigger_type": "interval", "trigger_args": {"hours": 1}}})");
  for (int i = 0; i < 20; ++i) execute(world, one);
  // A new allowance stands for the next run. The registry keeps the 20 tasks added before, so the
  // next ID is 21, not 1.
  world.allowance = TaskAllowance{};
  EXPECT_EQ(execute(world, one), "SUCCESS: Created task with ID: 21");
}

TEST_F(ActionExecutorTest, LogsTheActionWithItsArgsAsJsonText) {
  World world(tavily.base_url(), bridge.port());
  LogCapture log;
  execute(world, Json::parse(R"({"module": " Identity MODULE ", "command": "Fetch", "args": ["tone", "é"]})"));
  EXPECT_EQ(log.messages(Level::Info).at(0), R"(⚡ EXECUTING ACTION: identity:fetch | Args: ["tone", "\u00e9"])");
  execute(world, Json::parse(R"({"module": "identity", "command": "fetch"})"));
  // Missing args are logged as null. Index 1 is right because the fetch above logged a single Info
  // line.
  EXPECT_EQ(log.messages(Level::Info).at(1), "⚡ EXECUTING ACTION: identity:fetch | Args: null");
}

TEST_F(ActionExecutorTest, ARemovalWithOneBadIdRemovesNothing) {
  World world(tavily.base_url(), bridge.port());
  for (int i = 0; i < 3; ++i) world.registry.add_job({"Water", "direct", "Drink.", "interval", {{"hours", 1}}});
  LogCapture log;
  // The bad id comes last, after two that exist. All three tasks must survive, so the whole list
  // has to be read before the first removal.
  const std::string result =
      execute(world, Json::parse(R"({"module": "schedules", "command": "remove", "args": [1, 3, "two"]})"));
  EXPECT_EQ(result, "ERROR: cannot read string 'two' as a task id");
  EXPECT_EQ(world.registry.get_jobs().size(), 3u);
}

// A time already past is not reported like other failures: the result is a bare marker without the
// "ERROR: " prefix, and the owner gets an apology over the bridge, addressed by the name in the
// identity store.
TEST_F(ActionExecutorTest, APastTimeScheduleMessagesTheOwnerAndReturnsTheMarker) {
  World world(tavily.base_url(), bridge.port());
  world.identity.update_identity({{"owner", "Chief"}});
  LogCapture log;
  const std::string result = execute(
      world, Json::parse(R"({"module": "schedules", "command": "add", "args": {"title": "Call", "mode": "direct",
          "fixed_content": "Call Ali.", "trigger_type": "date", "trigger_args": {"run_date": "2026-04-18 09:00:00"}}})"));
  EXPECT_EQ(result, "PAST_TIME_ERROR");
  EXPECT_TRUE(log.contains(Level::Warning, "Blocking past-time schedule attempt."));
  const auto sent = bridge.requests();
  // Stops here if nothing was sent, since sent[0] would then be out of range.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"to": "923001234567@s.whatsapp.net", "text": "I apologize, Chief, but I cannot schedule a task for a time that has already passed."})");
  EXPECT_TRUE(world.registry.get_jobs().empty());

  bridge.reply("POST", "/send", 500, "down");  // the notice's fate does not change the result
  EXPECT_EQ(execute(world, Json::parse(R"({"module": "schedules", "command": "add", "args": {"title": "Call",
      "mode": "direct", "fixed_content": "Call.", "trigger_type": "date", "trigger_args": {"run_date": "2020-01-01"}}})")),
            "PAST_TIME_ERROR");
}

TEST_F(ActionExecutorTest, TheSearchServiceIsBoundAtTheFirstSearchAndKept) {
  World world(tavily.base_url(), bridge.port());
  const Json search = Json::parse(R"({"module": "web_search", "command": "search", "args": {"query": "news"}})");
  execute(world, Json::parse(R"({"module": "identity", "command": "fetch", "args": "all"})"));
  EXPECT_EQ(world.web_search_bindings, 0);
  execute(world, search);
  execute(world, search);
  EXPECT_EQ(world.web_search_bindings, 1);

  // The provider's refusal becomes the result text, built from the HTTP status and the error
  // message inside "detail".
  tavily.reply("POST", "/search", 401, R"({"detail": {"error": "Unauthorized: missing or invalid API key."}})");
  EXPECT_EQ(execute(world, search),
            "ERROR: Web search provider returned: HTTP 401: Unauthorized: missing or invalid API key.");

  // A second World is needed because the first has its client already and would not call a new
  // binder.
  World unbound(tavily.base_url(), bridge.port());
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void and would not fit the binder.
  unbound.context.bind_web_search = []() -> web_search::SearchClient { throw std::runtime_error("no search service"); };
  LogCapture log;
  // The exception does not leave execute_action; its text becomes both the result and an Error log
  // line.
  EXPECT_EQ(execute(unbound, search), "ERROR: no search service");
  EXPECT_TRUE(log.contains(Level::Error, "Action Execution Exception: no search service"));
}

}  // namespace
}  // namespace kelvo::core::interpreter
