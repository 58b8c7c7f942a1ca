// How long `kelvo chat` takes to quit after the last reply, once input has
// ended: the time from the service's last bridge call being answered to
// run_chat() returning. The service here answers each message with one reply
// sent through the chat's bridge port over libcurl (so an idle keep-alive
// connection would be left to the stand-in), and tells /internal/status.
//  - told: the service says no run is left, so the chat ends at once;
//  - not told: a service without /internal/status, waited for by the quiet time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <sstream>

#include "kelvo/console/chat_session.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/text/json.h"
#include "support/fake_http_server.h"
#include "support/fake_service_status.h"

namespace {

// libcurl's process-wide set-up, as the program's main holds it.
const kelvo::core::http::ClientLibrary http_client_library;

using Clock = std::chrono::steady_clock;

void quit_after_the_last_reply(benchmark::State& state, bool service_tells) {
  const int bridge_port = kelvo::testing::unused_loopback_port();
  std::atomic<Clock::rep> replied_at{0};
  const kelvo::core::http::HttpClient http;
  kelvo::testing::FakeHttpServer service;
  service.on("POST", "/whatsapp/incoming/text", [&](const httplib::Request&, httplib::Response& response) {
    kelvo::core::http::Request reply;
    reply.url = "http://127.0.0.1:" + std::to_string(bridge_port) + "/send";
    reply.body = kelvo::Json{{"to", "447700900123@s.whatsapp.net"}, {"text", "Hello, Boss."}}.dump();
    http.post(reply);
    replied_at = Clock::now().time_since_epoch().count();
    response.set_content(R"({"status": "received"})", "application/json");
  });
  if (service_tells) {
    kelvo::testing::answer_service_status(service, "447700900123", "/h");
  }
  kelvo::core::config::Settings settings;
  settings.MASTER_NUMBER = "+44 7700 900123";
  settings.SERVER_PORT = service.port();
  const kelvo::console::ChatOptions options{.bridge_port = bridge_port};
  for (auto _ : state) {
    std::istringstream in("hello\n");
    std::ostringstream out;
    std::ostringstream err;
    if (kelvo::console::run_chat(settings, options, http, in, out, err) != 0) state.SkipWithError(err.str().c_str());
    const auto quit = Clock::now() - Clock::time_point(Clock::duration(replied_at.load()));
    state.SetIterationTime(std::chrono::duration<double>(quit).count());
  }
}

BENCHMARK_CAPTURE(quit_after_the_last_reply, told, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(quit_after_the_last_reply, not_told, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
