// The Cloud API bridge's own time per message, in this process on loopback,
// with a Kelvo and a Graph API that answer at once:
//  - a signed webhook post answered: the signature checked, the body read,
//    the chat's window, the spool entry and the id seen written and synced
//    (the issue's bound: 200 within 100 ms);
//  - a /send answered: the window looked up, the provider called;
//  - a picture of 300 KiB, from Meta's signed post until Kelvo has its
//    bytes: spooled, its medium described and downloaded from the Graph
//    API, its digest checked, kept beside its entry, posted to Kelvo;
//  - the signature check alone on a 2 KiB body.
// The first three print their p50 and p99 (microseconds) as counters. Kelvo
// and the bridge's Kelvo side are reached on the home's sockets, as the
// service reaches them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/bridge/cloud/cloud_bridge.h"
#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/logging/stderr_sink.h"
#include "kelvo/core/text/hex.h"
#include "support/temp_dir.h"

namespace {

const kelvo::core::http::ClientLibrary http_client_library;

namespace cloud = kelvo::bridge::cloud;
namespace f = cloud::fixtures;
namespace http = kelvo::core::http;
using Clock = std::chrono::steady_clock;
using kelvo::Json;

constexpr int MESSAGES = 2000;
constexpr int PICTURES = 1000;
constexpr std::size_t PICTURE_BYTES = 300u << 10;

void percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

struct World {
  World() {
    kelvo.reply("POST", "/whatsapp/incoming/text", 200, R"({"status": "received"})");
    kelvo.reply("POST", "/whatsapp/incoming/image", 200, R"({"status": "received"})");
    settings.KELVO_HOME = home.path();
    settings.MASTER_NUMBER = f::MASTER_NUMBER;
    if (!kelvo::core::local::prepare_run_folder(home.path()).ok()) std::abort();
    kelvo.serve_on_socket(kelvo::core::local::service_socket(home.path()));
    if (!bridge.start({0, 0}).ok()) std::abort();
  }
  // To Meta's side on its port, or (port 0) to Kelvo's side on the home's socket.
  http::Response post(int port, const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    http::Request request;
    request.url = port != 0 ? "http://127.0.0.1:" + std::to_string(port) + path : "http://localhost" + path;
    if (port == 0) request.unix_socket = kelvo::core::local::bridge_socket(home.path()).string();
    request.body = body;
    request.headers = std::move(headers);
    const auto answer = client.post(request);
    if (!answer.ok() || answer->status != 200) std::abort();
    return *answer;
  }

  kelvo::core::logging::StderrSink quiet{kelvo::core::logging::Level::Error};
  kelvo::core::logging::Installation installed{quiet};
  kelvo::testing::TempDir home;
  kelvo::testing::FakeHttpServer kelvo;
  f::FakeGraph graph;
  kelvo::core::config::Settings settings;
  cloud::CloudBridge bridge{settings, f::settings(graph.base_url()), kelvo::core::local::service_socket(home.path()),
                            kelvo::core::time::system_clock()};
  http::HttpClient client;
};

void BM_SignedWebhookAnswered(benchmark::State& state) {
  World world;
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const std::string body =
        f::messages_event(Json::array({f::text_message("wamid.B" + std::to_string(++n), "a message of a usual length")})).dump();
    const std::string signature = "X-Hub-Signature-256: " + cloud::signature_for(f::APP_SECRET, body);
    const auto started = Clock::now();
    world.post(world.bridge.ports().meta_side, "/webhook", body, {signature});
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  percentiles(state, micros);
}

void BM_SendAnswered(benchmark::State& state) {
  World world;
  const std::string body = f::messages_event(Json::array({f::text_message("wamid.IN", "hi")})).dump();
  world.post(world.bridge.ports().meta_side, "/webhook", body,
             {"X-Hub-Signature-256: " + cloud::signature_for(f::APP_SECRET, body)});
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = Clock::now();
    world.post(0, "/send", R"({"to": "15550001111@s.whatsapp.net", "text": "Echo: hi"})");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  percentiles(state, micros);
}

void BM_PictureThroughTheBridge(benchmark::State& state) {
  World world;
  std::string picture(PICTURE_BYTES, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 2654435761u) >> 24);
  const auto digest = cloud::sha256(picture);
  const std::string hex = kelvo::core::text::to_hex(digest->data(), digest->size());
  world.graph.serve_medium("3000", picture, "image/jpeg", picture.size(), hex);
  std::vector<double> micros;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string body =
        f::messages_event(Json::array({f::image_message("wamid.P" + std::to_string(++n), "3000", "image/jpeg", hex, "a receipt")}))
            .dump();
    const std::string signature = "X-Hub-Signature-256: " + cloud::signature_for(f::APP_SECRET, body);
    const auto started = Clock::now();
    world.post(world.bridge.ports().meta_side, "/webhook", body, {signature});
    if (!world.kelvo.wait_for("/whatsapp/incoming/image", n)) std::abort();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  percentiles(state, micros);
}

void BM_SignatureCheck(benchmark::State& state) {
  const std::string body(2048, 'x');
  const std::string header = cloud::signature_for(f::APP_SECRET, body);
  for (auto _ : state) benchmark::DoNotOptimize(cloud::signature_matches(f::APP_SECRET, body, header));
}

}  // namespace

BENCHMARK(BM_SignedWebhookAnswered)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(MESSAGES);
BENCHMARK(BM_SendAnswered)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(MESSAGES);
BENCHMARK(BM_PictureThroughTheBridge)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(PICTURES);
BENCHMARK(BM_SignatureCheck)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
