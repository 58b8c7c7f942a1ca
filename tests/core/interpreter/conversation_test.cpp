// Whole conversation runs inside the engine: real services on a temporary
// database, the fake model, bridge and search service on loopback. Each
// case scripts the model's answers and checks what the owner received, what
// was stored, what the model was asked and what was logged.
#include "kelvo/core/interpreter/conversation.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/text/json_writer.h"
#include "support/log_capture.h"
#include "support/fake_http_server.h"
#include "support/fake_model.h"
#include "support/engine_world.h"

namespace kelvo::core::interpreter {
namespace {

using testing::LogCapture;
using logging::Level;
using schema::ChatMessage;

// The history is kept under this number as it stands, while the bridge is addressed with
// "@s.whatsapp.net" added to it, as the presence check in check() expects.
constexpr const char* NUMBER = "923001234567";
constexpr const char* CHAT_PATH = "/v1/chat/completions";
constexpr const char* SEARCH_DATA =
    R"({"query": "q", "answer": "Sunny", "results": [{"title": "Weather", "url": "https://w.example/lahore", "content": "31°C"}]})";

// Builds the router's answer as text, because the engine has to find and parse the JSON in the
// model's content itself. A null module means that response is the reply; a module name hands the
// message to a worker, so response may then stay empty.
std::string router(const Json& module, const std::string& response = "") {
  return Json{{"thought", "routing"}, {"module", module}, {"response", response}}.dump();
}

// Builds a worker's answer as text. The default for actions is an explicit empty list, since a
// default Json would be written as null.
std::string worker(const std::string& status, const std::string& reply, const Json& actions = Json::array()) {
  return Json{{"thought", "planning"}, {"reply", reply}, {"status", status}, {"actions", actions}}.dump();
}

// Returns a list holding one action, ready to be the third argument of worker(). Plain braces for
// args make a list, as in {"hobby", "owner"}, and braces of pairs make a map, as in {{"query",
// "q"}}.
Json action(const std::string& module, const std::string& command, const Json& args) {
  return Json::array({{{"module", module}, {"command", command}, {"args", args}}});
}

// The exact message that carries action results back to the model. An empty synthesis still leaves
// its line, giving "SERVER_RESULT:\n\nPlease...", which is what a turn without actions must
// produce.
std::string server_result(const std::string& synthesis) {
  return "SERVER_RESULT:\n" + synthesis + "\nPlease synthesize the final answer for Boss.";
}

using World = testing::EngineWorld;

// One conversation and what must come of it. The rows fill the fields by position, so their order
// is part of each row; a new field belongs at the end, with a default.
struct Case {
  const char* name;
  std::string message;
  // A null entry gives a message without content, which the engine has to handle apart from
  // content that fails to parse.
  std::vector<Json> answers;  // the model's contents, one per call, in order
  // The texts posted to /send, in order. The typing notice is checked separately and does not
  // appear here.
  std::vector<std::string> sent;
  std::vector<ChatMessage> stored;  // the conversation of NUMBER afterwards
  // Lines that must be present at the given level. Their order and further lines are not checked.
  std::vector<std::pair<Level, std::string>> logged = {};
  // Runs once the world is built but before the logs are captured, so what it logs itself cannot
  // satisfy a row.
  std::function<void(World&)> before = nullptr;
  // Further checks, given the bodies of the model's requests.
  std::function<void(World&, const std::vector<Json>&)> after = nullptr;
  // An empty list runs the world without a key, and the model must then get no request. The fake
  // model does not look at the key: one "fails" because its row has no answers scripted.
  std::vector<std::string> keys = {"gsk_test_key_00000001"};
  // Requests the model gets; beyond the scripted answers it fails (500).
  std::optional<size_t> model_calls = std::nullopt;
};

// The three servers live as long as the test, while check() builds a new world for each row. Rows
// therefore start with their own memory and identity, but recorded requests and changed server
// replies carry over between them.
class ConversationTest : public ::testing::Test {
 protected:
  ConversationTest() {
    bridge.reply("POST", "/send", 200, R"({"ok": true})");
    bridge.reply("POST", "/presence", 200, R"({"ok": true})");
    tavily.reply("POST", "/search", 200, SEARCH_DATA);
    // This runs on the server's thread while the test thread waits inside the conversation, hence
    // the lock around the shared queue.
    model.on("POST", CHAT_PATH, [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex);
      // An empty queue answers 500. That exposes a request too many, and it also plays a model out
      // of reach for the rows that need one.
      if (answers.empty()) {
        response.status = 500;
        response.set_content(R"({"error": {"message": "no answer scripted"}})", "application/json");
        return;
      }
      // The body is built before the pop, because front() refers to the entry that pop_front()
      // destroys.
      response.set_content(testing::chat_completion(answers.front()), "application/json");
      answers.pop_front();
    });
  }

  // Plays one row from start to end: scripts the model, builds a world, runs the conversation,
  // then compares texts sent, history, log lines and model requests. The row's own checks come
  // last and get the parsed request bodies.
  void check(const Case& c) {
    SCOPED_TRACE(c.name);

    {
      std::lock_guard lock(mutex);
      // Replaces the whole queue, so answers a previous row left unasked cannot slip into this
      // one.
      answers.assign(c.answers.begin(), c.answers.end());
    }
    // The servers keep the requests of earlier rows too. Those counted here are skipped below:
    // with 12 on record, this row's typing notice is number 12, counting from 0.
    const size_t bridge_before = bridge.requests().size();
    const size_t model_before = model.requests().size();
    // The URL ends in /v1, and the request must arrive at CHAT_PATH, so the engine has to add the
    // rest of the path.
    World world({.model_url = model.base_url() + "/v1", .keys = c.keys, .bridge_port = bridge.port(),
                 .tavily_url = tavily.base_url()});
    if (c.before) c.before(world);
    LogCapture log;
    // The bridge's requests are read right after this call, so the checks rely on the replies
    // having been posted by the time it returns.
    handle_conversation(world.context, NUMBER, c.message);

    const auto bridge_requests = bridge.requests();
    std::vector<std::string> sent;
    for (size_t i = bridge_before; i < bridge_requests.size(); ++i) {
      const Json body = Json::parse(bridge_requests[i].body);
      // Only the first request may be the typing notice. A later one has to be a text, so a second
      // notice would fail the path check.
      if (i == bridge_before) {
        EXPECT_EQ(bridge_requests[i].path, "/presence") << "typing goes first";
        EXPECT_EQ(body.dump(), R"({"to":"923001234567@s.whatsapp.net","state":"composing"})");
      } else {
        EXPECT_EQ(bridge_requests[i].path, "/send");
        sent.push_back(body["text"]);
      }
    }
    // Compares the whole list, so a missing, doubled or reordered reply fails as well as a wrong
    // text.
    EXPECT_EQ(sent, c.sent);
    const auto stored = world.memory.get_history(NUMBER);
    // Both sides are compared as JSON text, which shows roles and contents in a failure and
    // catches entries too many or too few.
    EXPECT_EQ(schema::to_json(stored).dump(), schema::to_json(c.stored).dump());
    for (const auto& [level, line] : c.logged) {
      const auto lines = log.messages(level);
      // The whole line has to match; a line that merely contains the expected text does not count.
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
          << logging::level_name(level) << " line missing: " << line;
    }
    const auto model_requests = model.requests();
    std::vector<Json> asked;
    for (size_t i = model_before; i < model_requests.size(); ++i) asked.push_back(Json::parse(model_requests[i].body));
    // The count differs from the script only where a request is meant to fail. For "all keys
    // failing" nothing is scripted and one request is expected; for the summariser out of reach it
    // is two answers and three requests.
    EXPECT_EQ(asked.size(), c.model_calls.value_or(c.answers.size())) << "every scripted answer is asked for, and no more";
    if (c.after) c.after(world, asked);
  }

  // Guards answers, which the test thread fills and the model's handler empties.
  std::mutex mutex;
  std::deque<Json> answers;
  // Declared after mutex and answers on purpose of lifetime: members are destroyed in reverse
  // order, so the server whose handler uses those two goes before them.
  testing::FakeHttpServer model;
  testing::FakeHttpServer bridge;
  testing::FakeHttpServer tavily;
};

// The owner's entry for the rows whose message is "hi". Standing alone in a row's stored list, it
// says that the message was kept and the reply was not.
const ChatMessage HI{"user", "hi"};

// Covers what is settled before a worker's first turn. Commands are matched after trimming and
// lowering, so " /I " counts as /identity, and the model is not asked. For anything else the
// router's answer decides: a null, empty, missing or "NULL" module is general chat. The module
// name is not trimmed, so " schedules" ends as an unknown module.
TEST_F(ConversationTest, RouterStage) {
  const std::string identity_report =
      "👤 *Identity Profile*\n\n*Bot Name:* Kelvo\n*Owner:* Boss\n*Tone:* Professional\n*Response Type:* Concise";
  // The owner's message is stored before the router is asked, so it stays in the history even when
  // routing fails. Of the replies, only the model's own are stored; reports, error texts and
  // notices are sent without being kept.
  const std::vector<Case> cases = {
      {"identity command with spaces and capitals", " /I ", {}, {identity_report}, {},
       {{Level::Info, "🚀 STARTING CONVERSATION for 923001234567"},
        {Level::Info, "Intercepted special command: /identity"}}},
      {"schedules command", "/Schedules", {}, {"*Task Board*\n\n_No active tasks found._"}, {},
       {{Level::Info, "Intercepted special command: /schedules"}}},
      {"not a command: more words", "/identity please", {router(nullptr, "Here it is.")}, {"Here it is."},
       {{"user", "/identity please"}, {"assistant", "Here it is."}}},
      {"not a command: /id", "/id", {router(nullptr, "Yes?")}, {"Yes?"}, {{"user", "/id"}, {"assistant", "Yes?"}}},
      {"general chat, stored before routing", "hi", {router(nullptr, "Hello, Boss!")}, {"Hello, Boss!"},
       {{"assistant", "earlier"}, HI, {"assistant", "Hello, Boss!"}},
       {{Level::Info, "Stage 1: Routing Query..."},
        {Level::Success, "Router Decision: None | Thought: routing"},
        {Level::Info, "Query routed to General Chat."},
        {Level::Success, "General response delivered."}},
       [](World& w) { w.memory.add_message(NUMBER, "assistant", "earlier"); },
       [](World&, const std::vector<Json>& asked) {
         const Json& messages = asked.at(0)["messages"];
         // System prompt, earlier entry and new message make three. The new message is already in
         // the history when the request is built, so a fourth entry would mean it was added twice.
         // This is an ASSERT because the lines below index into the list.
         ASSERT_EQ(messages.size(), 3u);
         EXPECT_EQ(messages[0]["role"], "system");
         const std::string system = messages[0]["content"];
         EXPECT_NE(system.find("You are Kelvo, a personal AI assistant. You are speaking to Boss."), std::string::npos);
         // A placeholder still in the prompt would mean that the persona was not filled in.
         EXPECT_EQ(system.find("{PERSONA_BLOCK}"), std::string::npos);
         // Comparing the dumped text also rules out extra fields, such as a timestamp, in what
         // goes to the model.
         EXPECT_EQ(messages[1].dump(), R"({"role":"assistant","content":"earlier"})");
         EXPECT_EQ(messages[2].dump(), R"({"role":"user","content":"hi"})");
         EXPECT_EQ(asked.at(0)["model"], "test-model");
       }},
      {"fenced answer", "hi", {"Sure.\n```json\n" + router(nullptr, "Fenced.") + "\n```\n"}, {"Fenced."},
       {HI, {"assistant", "Fenced."}}},
      {"prose answer", "hi", {"I think you want the weather."}, {"I encountered a routing error, Boss."}, {HI},
       {{Level::Error,
         "Router Parsing Failed: syntax error at line 1, column 1: invalid literal | Raw: I think you want the "
         "weather."}}},
      {"array answer", "hi", {"[]"}, {"I encountered a routing error, Boss."}, {HI}},
      {"no content at all", "hi", {nullptr}, {"I encountered a routing error, Boss."}, {HI},
       {{Level::Error, "Router Parsing Failed: the model gave no answer (its message had no content) | Raw: None"}}},
      {"module as the text NULL", "hi", {router("NULL", "Chat.")}, {"Chat."}, {HI, {"assistant", "Chat."}}},
      {"module empty", "hi", {router("", "Chat.")}, {"Chat."}, {HI, {"assistant", "Chat."}}},
      {"module missing, response empty", "hi", {R"({"thought": "hmm", "response": ""})"},
       {"I'm not sure how to respond to that, Boss."}, {HI},
       {{Level::Warning, "Router picked null module but provided no response."}}},
      {"module with a leading space", "remind me", {router(" schedules")},
       {"I'm not equipped to handle that module yet, Boss."}, {{"user", "remind me"}},
       {{Level::Info, "Stage 2: Activating  SCHEDULES Worker..."},
        {Level::Error, "Unknown module requested by router:  schedules"}}},
      {"unknown module", "weather?", {router("weather")}, {"I'm not equipped to handle that module yet, Boss."},
       {{"user", "weather?"}}},
      {"no keys: the advice, nothing stored", "hi", {},
       {"Please configure a Groq API key to start chatting. Run \"kelvo onboard\" to set it up."}, {HI},
       {{Level::Warning, "Language engine unavailable: Please configure a Groq API key to start chatting. Run "
                         "\"kelvo onboard\" to set it up."}},
       nullptr, nullptr, {}},
      {"all keys failing: the notice, nothing stored", "hi", {},
       {"I am currently unable to connect to my language engine. Please try again shortly."}, {HI},
       {{Level::Warning,
         "Language engine unavailable: I am currently unable to connect to my language engine. Please try again "
         "shortly."}},
       nullptr, nullptr, {"gsk_failing_key_0001"}, 1},
      {"storage failing: the owner is told, by name", "hi", {},
       {"I could not save your message, Sam: my storage is failing. Please try again in a while."}, {}, {},
       [](World& w) {
         // A name other than the default "Boss" shows that the notice takes it from the stored
         // identity.
         w.identity.update_identity({{"owner", "Sam"}});
         // The trigger refuses inserts into messages only, so the identity can still be read for
         // the notice. No answer is scripted, which means the run has to end here without asking
         // the model.
         w.database.write([](SQLite::Database& db) {
           db.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'database or disk is "
                   "full'); END");
         });
       }},
  };
  for (const Case& c : cases) check(c);
}

// Covers the turns after routing. In the request bodies, number 0 is the router's and number n is
// the worker's turn n, so asked.at(2) shows what the second turn was given, including the results
// of the first turn's actions.
TEST_F(ConversationTest, WorkerLoop) {
  // An awaiting_data reply goes out at once as an interim message but is not stored. This same
  // text must also come back to the model word for word in the next turn.
  const std::string fetch_all = worker("awaiting_data", "Checking...", action("identity", "fetch", {"all"}));
  // The profile of a new world as the model reads it. Commas and colons are followed by a space
  // here, unlike in the output of dump(), so the two forms cannot be exchanged.
  const std::string profile =
      R"(DATA: {"bot_name": "Kelvo", "owner": "Boss", "tone": "Professional", "response_type": "Concise"})";
  const std::string search = worker("awaiting_data", "Searching...", action("web_search", "search", {{"query", "Lahore weather"}}));
  // What the summariser gets after a search that worked: a map without the "DATA: " prefix. Its
  // original_query holds the owner's message, "weather in Lahore?", and not the "Lahore weather"
  // the worker searched for.
  const std::string search_synthesis =
      R"({"original_query": "weather in Lahore?", "tavily_answer": "Sunny", "raw_results": [{"title": "Weather", "url": "https://w.example/lahore", "content": "31\u00b0C"}]})";
  // The run_date has to lie before the time the world goes by; a date still ahead would create a
  // task and the past-time rows would fail.
  const Json past_add = {{"title", "Call"}, {"mode", "direct"}, {"fixed_content", "Call Ali."},
                         {"trigger_type", "date"}, {"trigger_args", {{"run_date", "2026-04-18 09:00:00"}}}};
  // The notice sent in place of the model's reply when a schedule's time has passed. It is a fixed
  // text, so it is not stored.
  const std::string past_time = prompts::fill_placeholders(prompts::PAST_TIME_ERROR_MESSAGE, {{"owner", "Boss"}});
  // One answer asking for 15 tasks and the next for 10 more: a run adds 20.
  Json fifteen_adds = Json::array(), ten_adds = Json::array();
  // An interval has no single moment that could already have passed, so these adds can be refused
  // only for their number.
  const Json water = {{"title", "Water"}, {"mode", "direct"}, {"fixed_content", "Drink."},
                      {"trigger_type", "interval"}, {"trigger_args", {{"hours", 1}}}};
  // With a limit of 20 for a run, the 15 of the first answer all go through, then 5 of the next
  // 10, and the other 5 are refused.
  for (int i = 0; i < 15; ++i) fifteen_adds.push_back({{"module", "schedules"}, {"command", "add"}, {"args", water}});
  for (int i = 0; i < 10; ++i) ten_adds.push_back({{"module", "schedules"}, {"command", "add"}, {"args", water}});
  // One router answer and ten worker answers, so an eleventh turn would show as a twelfth request.
  // The tenth turn's request holds 20 messages: the system prompt, the owner's message, and an
  // answer with its server result for each of the nine turns before it.
  std::vector<Json> ten_turns = {router("identity")};
  for (int i = 0; i < 10; ++i) ten_turns.push_back(worker("awaiting_data", "", Json::array()));

  // The status decides what becomes of a reply. With awaiting_data it is sent but not stored, and
  // skipped if empty. With done or needs_clarity it is stored and sent, even when empty, unless an
  // action failed. With error it is sent but not stored, and the actions are not run.
  const std::vector<Case> cases = {
      {"interim reply, then the exact server result", "what is my tone?",
       {router("Identity"), fetch_all, worker("done", "Professional, Boss.")}, {"Checking...", "Professional, Boss."},
       {{"user", "what is my tone?"}, {"assistant", "Professional, Boss."}},
       {{Level::Info, "Stage 2: Activating IDENTITY Worker..."},
        {Level::Info, "Turn 1/10: Processing logic..."},
        {Level::Info, "Worker Status: awaiting_data | Thought: planning"},
        {Level::Debug, "Sending interim reply: Checking..."},
        {Level::Info, "Turn 2/10: Processing logic..."},
        {Level::Success, "Final response delivered via identity Worker."}},
       nullptr,
       [&](World&, const std::vector<Json>& asked) {
         const Json& messages = asked.at(2)["messages"];
         // The system prompt, the owner's message, the worker's first answer and the result of its
         // fetch.
         ASSERT_EQ(messages.size(), 4u);
         EXPECT_NE(std::string(messages[0]["content"]).find("### 🛠 Identity Module"), std::string::npos);
         EXPECT_EQ(messages[1]["content"], "what is my tone?");
         // The worker gets back its raw JSON answer, not just the "Checking..." the owner saw, so
         // it can tell which action the result belongs to.
         EXPECT_EQ(messages[2].dump(), Json({{"role", "assistant"}, {"content", fetch_all}}).dump());
         EXPECT_EQ(messages[3]["content"], server_result(profile));
       }},
      {"awaiting data without actions", "hi", {router("identity"), worker("awaiting_data", ""), worker("done", "Ok.")},
       {"Ok."}, {HI, {"assistant", "Ok."}}, {}, nullptr,
       [](World&, const std::vector<Json>& asked) {
         // The loop goes on even though there was nothing to run, and the result part is simply
         // empty.
         EXPECT_EQ(asked.at(2)["messages"].back()["content"], server_result(""));
       }},
      {"done runs its actions and ignores their results", "forget the hobby",
       {router("identity"), worker("done", "Forgotten.", action("identity", "remove", {"hobby", "owner"}))},
       {"Forgotten."}, {{"user", "forget the hobby"}, {"assistant", "Forgotten."}}, {},
       [](World& w) { w.identity.update_identity({{"hobby", "chess"}}); },
       [](World& w, const std::vector<Json>&) { EXPECT_FALSE(w.identity.get_identity().contains("hobby")); }},
      {"needs clarity is like done", "remind me", {router("schedules"), worker("needs_clarity", "When, Boss?")},
       {"When, Boss?"}, {{"user", "remind me"}, {"assistant", "When, Boss?"}}},
      {"empty final reply is stored and sent", "hi", {router("identity"), worker("done", "")}, {""},
       {HI, {"assistant", ""}}},
      {"error: the reply, not stored, no action run", "call me Chief",
       {router("identity"), worker("error", "I cannot do that.", action("identity", "update", {{"owner", "Chief"}}))},
       {"I cannot do that."}, {{"user", "call me Chief"}},
       {{Level::Error, "Worker reported an error status: I cannot do that."}}, nullptr,
       [](World& w, const std::vector<Json>&) { EXPECT_EQ(w.identity.get_identity()["owner"], "Boss"); }},
      {"ten turns of awaiting data", "hi", ten_turns, {prompts::COMPLEX_TASK_MESSAGE}, {HI},
       {{Level::Info, "Turn 10/10: Processing logic..."}, {Level::Warning, "Synthesis loop timed out (10 turns)."}},
       nullptr,
       [](World&, const std::vector<Json>& asked) { EXPECT_EQ(asked.back()["messages"].size(), 1u + 1u + 18u); }},
      {"prose from the worker", "hi", {router("identity"), "Sure thing!"},
       {"I'm experiencing some internal complexity, Boss."}, {HI},
       {{Level::Error, "Worker Logic/Parsing Error: syntax error at line 1, column 1: invalid literal | Turn: 1"},
        {Level::Debug, "Raw Worker Output: Sure thing!"}}},
      {"an unknown status", "hi", {router("identity"), worker("finished", "Done!")},
       {"I'm experiencing some internal complexity, Boss."}, {HI}},
      {"a worker answer with no content", "hi", {router("identity"), nullptr},
       {"I'm experiencing some internal complexity, Boss."}, {HI},
       {{Level::Debug, "Raw Worker Output: None"}}},
      {"a search is summarised in the next turn", "weather in Lahore?",
       {router("web_search"), search, "*Sunny* in Lahore, 31°C.\nw.example\n"},
       {"Searching...", "*Sunny* in Lahore, 31°C.\nw.example\n"},
       {{"user", "weather in Lahore?"}, {"assistant", "*Sunny* in Lahore, 31°C.\nw.example\n"}},
       {{Level::Info, "Switching to WEB_SEARCH_SUMMARIZER_PROMPT..."},
        {Level::Info, "Summarizer response received (Plain Text)."},
        {Level::Success, "Search summary delivered successfully."}},
       nullptr,
       [&](World&, const std::vector<Json>& asked) {
         // The first turn still has the ordinary worker prompt. The summariser's prompt replaces
         // it only for the turn after a search that brought data, and that turn's answer is taken
         // as plain text instead of JSON.
         const std::string worker_prompt = asked.at(1)["messages"][0]["content"];
         EXPECT_EQ(worker_prompt.find("### 📋 Summarizer Role"), std::string::npos);
         const Json& messages = asked.at(2)["messages"];
         EXPECT_NE(std::string(messages[0]["content"]).find("### 📋 Summarizer Role"), std::string::npos);
         EXPECT_EQ(messages.back()["content"], server_result(search_synthesis));
       }},
      {"a search error keeps the worker prompt", "weather in Lahore?",
       {router("web_search"), search, worker("error", "Search is down, Boss.")},
       {"Searching...", "Search is down, Boss."}, {{"user", "weather in Lahore?"}}, {},
       [this](World&) { tavily.reply("POST", "/search", 401, R"({"detail": {"error": "Unauthorized"}})"); },
       [](World&, const std::vector<Json>& asked) {
         // The refused search gives an error and no data to summarise. The worker prompt stays, so
         // the next answer must be JSON with a status again.
         const Json& messages = asked.at(2)["messages"];
         EXPECT_EQ(std::string(messages[0]["content"]).find("### 📋 Summarizer Role"), std::string::npos);
         EXPECT_EQ(messages.back()["content"],
                   server_result("ERROR: Web search provider returned: HTTP 401: Unauthorized"));
       }},
      {"search data after an unreadable first result: the plain form", "weather in Lahore?",
       {router("web_search"),
        worker("awaiting_data", "",
               Json::array({{{"module", "web_search"}, {"command", "search"}, {"args", "Lahore"}},
                            {{"module", "web_search"}, {"command", "search"}, {"args", {{"query", "Lahore"}}}}})),
        worker("done", "Sunny.")},
       {"Sunny."}, {{"user", "weather in Lahore?"}, {"assistant", "Sunny."}}, {}, nullptr,
       [](World&, const std::vector<Json>& asked) {
         // The first action passes a string where a map is needed, the second one succeeds.
         // Results are joined by a newline in the order of the actions. Because an error stands in
         // front, the next turn keeps the worker's form, with "DATA: " before the search data.
         EXPECT_EQ(asked.at(2)["messages"].back()["content"],
                   server_result("ERROR: web_search search needs a map of arguments, got str\nDATA: " +
                                 text::to_json_text(Json::parse(SEARCH_DATA))));
       }},
      {"a past time is told once and the next action never runs", "remind me at 9",
       {router("schedules"),
        worker("awaiting_data", "",
               Json::array({{{"module", "schedules"}, {"command", "add"}, {"args", past_add}},
                            {{"module", "identity"}, {"command", "update"}, {"args", {{"owner", "Chief"}}}}}))},
       {past_time}, {{"user", "remind me at 9"}},
       {{Level::Warning, "Blocking past-time schedule attempt."}}, nullptr,
       [](World& w, const std::vector<Json>&) {
         // The blocked add ends the run on the spot. The identity update listed after it is not
         // carried out, so the owner is still "Boss", and the model is not asked for another turn.
         EXPECT_TRUE(w.registry.get_jobs().empty());
         EXPECT_EQ(w.identity.get_identity()["owner"], "Boss");
       }},
      {"a run adds at most 20 tasks, over all its turns, and the model hears of the rest", "remind me to drink, 25 times",
       {router("schedules"), worker("awaiting_data", "", fifteen_adds), worker("done", "Set.", ten_adds),
        worker("done", "I set 20 of them, Boss; a message can add at most 20.", Json::array())},
       {"I set 20 of them, Boss; a message can add at most 20."},
       {{"user", "remind me to drink, 25 times"}, {"assistant", "I set 20 of them, Boss; a message can add at most 20."}},
       {{Level::Warning, "Schedule not created: this run added 20 tasks already"}}, nullptr,
       [](World& w, const std::vector<Json>& asked) {
         // All 15 tasks of the first answer and the first 5 of the second.
         EXPECT_EQ(w.registry.get_jobs().size(), 20u);
         // The first 15 adds met no limit. The second answer said done, but as some of its adds
         // were refused, its "Set." is held back and the errors go to the model, which sees them
         // in request 3.
         EXPECT_EQ(std::string(asked.at(2)["messages"].back()["content"]).find("ERROR"), std::string::npos);
         EXPECT_NE(std::string(asked.at(3)["messages"].back()["content"]).find("ERROR: Scheduling failed"),
                   std::string::npos);
       }},
      {"a final answer whose schedule has passed gives the notice once and nothing false", "remind me at 9",
       {router("schedules"), worker("done", "Done, Boss. I'll remind you at 9.",
                                    Json::array({{{"module", "schedules"}, {"command", "add"}, {"args", past_add}}}))},
       {past_time}, {{"user", "remind me at 9"}}, {{Level::Warning, "Blocking past-time schedule attempt."}}, nullptr,
       [](World& w, const std::vector<Json>&) { EXPECT_TRUE(w.registry.get_jobs().empty()); }},
      {"a final answer whose action failed goes back to the model instead of being sent", "move task 7",
       {router("schedules"),
        worker("done", "Moved, Boss.",
               Json::array({{{"module", "schedules"}, {"command", "update"},
                             {"args", {{"id", 7}, {"updates", {{"title", "x"}}}}}}})),
        worker("done", "There is no task 7, Boss.", Json::array())},
       {"There is no task 7, Boss."}, {{"user", "move task 7"}, {"assistant", "There is no task 7, Boss."}},
       {{Level::Warning, "An action of the final answer failed; its results go back to the model"}}, nullptr,
       [](World&, const std::vector<Json>& asked) {
         // There is no task 7, so the update fails. "Moved, Boss." is missing from the texts
         // expected above: a final reply is not sent once one of its actions has failed.
         EXPECT_NE(std::string(asked.at(2)["messages"].back()["content"]).find("ERROR: Schedule update failed."),
                   std::string::npos);
       }},
      {"the summariser cannot reach the model", "weather in Lahore?", {router("web_search"), search},
       {"Searching...", "I am currently unable to connect to my language engine. Please try again shortly."},
       {{"user", "weather in Lahore?"}},
       {{Level::Warning, "Language engine unavailable: I am currently unable to connect to my language engine. "
                         "Please try again shortly."}},
       nullptr, nullptr, {"gsk_test_key_00000001"}, 3},
  };
  for (const Case& c : cases) {
    // One row makes the search service answer 401, and the server is shared by the rows, so the
    // working reply is put back before each of them.
    tavily.reply("POST", "/search", 200, SEARCH_DATA);
    check(c);
  }
}

// What the model writes reaches the owner, and the memory, in WhatsApp's
// formatting: replies interim and final, the worker's error reply, a
// search summary; the fixed texts, the reports and the notices of a model
// that could not be asked go as they stand. The memory keeps what the
// owner read, so the model later reads back what was sent.
TEST_F(ConversationTest, ModelTextIsSentAndStoredInWhatsAppsFormattingAndFixedTextAsItStands) {
  // The doubled asterisks are Markdown for bold. The owner must get "*Checking*...", with the
  // single ones WhatsApp uses.
  const std::string fetch_all = worker("awaiting_data", "**Checking**...", action("identity", "fetch", {"all"}));
  const std::string search = worker("awaiting_data", "Searching...", action("web_search", "search", {{"query", "q"}}));
  // A smaller row than Case, since only the texts sent and kept matter here. The last field is the
  // list of keys, so the row that ends in an extra {} runs without one.
  const struct {
    const char* name;
    std::string message;
    std::vector<Json> answers;
    std::vector<std::string> sent;
    std::vector<std::string> stored;  // the assistant's entries afterwards
    std::vector<std::string> keys = {"gsk_test_key_00000001"};
  } runs[] = {
      {"general chat", "hi", {router(nullptr, "**Hello**, see [the docs](https://d.example).")},
       {"*Hello*, see the docs (https://d.example)."}, {"*Hello*, see the docs (https://d.example)."}},
      {"a report", "/s", {}, {"*Task Board*\n\n_No active tasks found._"}, {}},
      {"a routing error", "hi", {"no JSON here"}, {"I encountered a routing error, Boss."}, {}},
      {"interim and final replies", "my tone?", {router("identity"), fetch_all, worker("done", "# Tone\nProfessional.")},
       {"*Checking*...", "*Tone*\nProfessional."}, {"*Tone*\nProfessional."}},
      {"the worker's error reply", "oops", {router("identity"), worker("error", "That ~~worked~~ failed, Boss.")},
       {"That ~worked~ failed, Boss."}, {}},
      {"a search summary", "news?", {router("web_search"), search, "| Day | Sky |\n|---|---|\n| Mon | Sunny |"},
       {"Searching...", "*Day* | *Sky*\nMon | Sunny"}, {"*Day* | *Sky*\nMon | Sunny"}},
      {"the model out of reach in the worker", "my tone?", {router("identity")}, {prompts::ALL_KEYS_FAILED_REPLY}, {}},
      {"no key at all", "hi", {}, {prompts::NO_KEYS_REPLY}, {}, {}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    {
      std::lock_guard lock(mutex);
      answers.assign(run.answers.begin(), run.answers.end());
    }
    const size_t before = bridge.requests().size();
    World world({.model_url = model.base_url() + "/v1", .keys = run.keys, .bridge_port = bridge.port(),
                 .tavily_url = tavily.base_url()});
    handle_conversation(world.context, NUMBER, run.message);
    std::vector<std::string> sent;
    const auto requests = bridge.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      // Skips the typing notice, which goes to another path.
      if (requests[i].path == "/send") sent.push_back(Json::parse(requests[i].body)["text"]);
    }
    EXPECT_EQ(sent, run.sent);
    std::vector<std::string> stored;
    for (const ChatMessage& entry : world.memory.get_history(NUMBER)) {
      // The owner's own messages are left out. An interim reply must be missing too: it is
      // converted and sent, but not kept.
      if (entry.role == "assistant") stored.push_back(entry.content);
    }
    EXPECT_EQ(stored, run.stored);
  }
}

// A run goes on while the bridge takes nothing: its replies wait in the
// outbox in order, and go in that order once the bridge takes them.
TEST_F(ConversationTest, RepliesTheBridgeRefusesWaitInOrderAndTheRunGoesOn) {
  {
    std::lock_guard lock(mutex);
    // The router's answer, one turn that fetches, and the final reply, so the run has two texts to
    // deliver.
    answers = {router("identity"), worker("awaiting_data", "Checking...", action("identity", "fetch", {"all"})),
               worker("done", "Professional, Boss.")};
  }
  World world({.model_url = model.base_url() + "/v1", .keys = {"gsk_test_key_00000001"}, .bridge_port = bridge.port(),
               .tavily_url = tavily.base_url()});
  // Replaces the fixture's 200 for /send alone; the typing notice is still accepted.
  bridge.reply("POST", "/send", 503, R"({"error": "not connected"})");
  handle_conversation(world.context, NUMBER, "what is my tone?");
  // The interim and the final reply. A refused text is kept, and the next one joins the queue
  // behind it.
  EXPECT_EQ(world.channel.waiting(), 2u);
  // The reply is in the history although the bridge has not taken it: storing does not wait for
  // delivery.
  EXPECT_EQ(world.memory.get_history(NUMBER).back(), (ChatMessage{"assistant", "Professional, Boss."}))
      << "the run went to its end";
  // Counted after the run, so the typing notice and the refused attempt are left out of the
  // comparison below.
  const size_t before = bridge.requests().size();
  // The bridge has to accept texts before start() is called, because the first attempt comes at
  // once and would otherwise be refused again.
  bridge.reply("POST", "/send", 200, R"({"ok": true})");
  world.channel.start();  // at start, what waits is tried at once
  // Delivery now runs in the background, so the test has to wait for it. The count includes the
  // one attempt during the run; the second reply was not tried then, as that would have let it
  // overtake the first.
  ASSERT_TRUE(bridge.wait_for("/send", 3)) << "one refused, then both";
  const auto requests = bridge.requests();
  std::vector<std::string> sent;
  for (size_t i = before; i < requests.size(); ++i) sent.push_back(Json::parse(requests[i].body)["text"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"Checking...", "Professional, Boss."}));
  // Ends the background delivery before the world, and after it the bridge, is destroyed.
  world.channel.stop();
}

}  // namespace
}  // namespace kelvo::core::interpreter
