// The conversation engine's own cost per run, with a model, a bridge and a
// search service that answer at once on loopback and 20 stored messages:
//  - general chat: one model call (the router answers directly);
//  - web search: three model calls (router, worker with a search, summariser).
// Google Benchmark's CPU column is this thread's CPU time: the engine's own
// work (prompt filling, JSON, SQLite, libcurl) without the time spent waiting
// for the fakes, whose threads do their work apart.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo/core/interpreter/conversation.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/service/outbox.h"
#include "support/fake_http_server.h"
#include "support/fake_model.h"
#include "support/temp_dir.h"

namespace {

// libcurl's process-wide set-up, as the program's main holds it.
const kelvo::core::http::ClientLibrary http_client_library;

using namespace kelvo::core;
using kelvo::Json;

constexpr const char* NUMBER = "447700900123";

std::string answer_for(const std::string& body, bool search) {
  if (body.find("Summarizer Role") != std::string::npos) return "*Sunny* in Lahore today, 31°C.\nw.example";
  if (body.find("Web Search Module") != std::string::npos) {
    return R"({"thought": "search", "reply": "Searching...", "status": "awaiting_data", "actions": [{"module": "web_search", "command": "search", "args": {"query": "Lahore weather today", "topic": "news", "max_results": 3}}]})";
  }
  return search ? R"({"thought": "live data", "module": "web_search", "response": ""})"
                : R"({"thought": "chat", "module": null, "response": "Hello, Boss! How can I help?"})";
}

void run_conversations(benchmark::State& state, bool search) {
  kelvo::testing::FakeHttpServer model, bridge, tavily;
  model.on("POST", "/v1/chat/completions", [search](const httplib::Request& request, httplib::Response& response) {
    response.set_content(kelvo::testing::chat_completion(answer_for(request.body, search)), "application/json");
  });
  bridge.reply("POST", "/send", 200, R"({"ok": true})");
  bridge.reply("POST", "/presence", 200, R"({"ok": true})");
  tavily.reply("POST", "/search", 200,
               R"({"query": "q", "answer": "Sunny, 31°C", "results": [{"title": "Lahore weather", "url": "https://w.example/lahore", "content": "Sunny and hot, 31°C."}]})");

  kelvo::testing::TempDir home;
  storage::Database database(storage::database_file(home.path()));
  identity::IdentityStore identity(database);
  memory::MemoryStore memory(database, 20);
  for (int i = 0; i < 20; ++i) memory.add_message(NUMBER, i % 2 == 0 ? "user" : "assistant", "an earlier message " + std::to_string(i));
  schedules::ScheduleRegistry registry(database, "Europe/London");
  const kelvo::core::http::HttpClient http;
  const llm::LlmGateway gateway(http, {"gsk_bench_key_00000001"}, "bench-model", "whisper", model.base_url() + "/v1");
  const prompts::PromptFiller filler(identity, "Europe/London");
  const kelvo::whatsapp::BridgeClient client(http, bridge.port());
  kelvo::service::OwnerNotices notices(database, identity, NUMBER);
  kelvo::service::Outbox channel(database, client, notices);
  const std::string tavily_url = tavily.base_url();
  interpreter::EngineContext context{identity, memory, registry, gateway, filler, channel,
                                     [&] { return web_search::SearchClient(http, "tvly-bench-key-000001", tavily_url); }, NUMBER};
  logging::StderrSink quiet(logging::Level::Error);
  const logging::Installation installed(quiet);
  for (auto _ : state) {
    interpreter::handle_conversation(context, NUMBER, search ? "What's the weather in Lahore?" : "hi");
  }
  state.counters["runs_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["model_calls_per_run"] = search ? 3 : 1;
}

void BM_GeneralChatRun(benchmark::State& state) { run_conversations(state, false); }
void BM_WebSearchRun(benchmark::State& state) { run_conversations(state, true); }

}  // namespace

BENCHMARK(BM_GeneralChatRun)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WebSearchRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
