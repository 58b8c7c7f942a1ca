// The schedule registry and its scheduler on a real kelvo.db:
//  - add_job with its next-run computation, the registry's MAX_TASKS (1,000)
//    tasks of mixed triggers (one durable transaction each, as shipped);
//  - resident memory of a running scheduler over as many tasks;
//  - a cron trigger's next fire time in 2026 (the zone file's listed
//    changes) and in 2090 (its footer rule), New York;
//  - lateness of a firing against the wall clock: a direct task due in
//    100 ms, delivered to a loopback bridge; the time from its run_date to
//    the bridge receiving /send.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "kelvo/core/schedules/registry.h"
#include "kelvo/core/schedules/scheduler.h"
#include "kelvo/whatsapp/bridge_client.h"
#include "kelvo/core/http/http_client.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace {

// libcurl's process-wide set-up, as the program's main holds it.
const kelvo::core::http::ClientLibrary http_client_library;

using namespace kelvo::core;
using kelvo::Json;
using schedules::JobFields;

constexpr int JOBS = static_cast<int>(schedules::MAX_TASKS);
constexpr const char* ZONE = "Europe/London";

JobFields task_number(int i) {
  const Json args[] = {
      {{"minutes", 5 + i % 55}},
      {{"hour", i % 24}, {"minute", i % 60}},
      {{"day_of_week", "mon-fri"}, {"hour", 9}},
      {{"day", "last"}, {"hour", 18}},
  };
  return {"Task " + std::to_string(i), "direct", "Reminder " + std::to_string(i), i % 4 == 0 ? "interval" : "cron",
          args[i % 4]};
}

// VmRSS of this process, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_AddJob(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    kelvo::testing::TempDir home;
    storage::Database database(storage::database_file(home.path()));
    schedules::ScheduleRegistry registry(database, ZONE);
    state.ResumeTiming();
    for (int i = 0; i < JOBS; ++i) benchmark::DoNotOptimize(registry.add_job(task_number(i)));
  }
  state.SetItemsProcessed(state.iterations() * JOBS);
}

void BM_SchedulerResidentMemory(benchmark::State& state) {
  kelvo::testing::TempDir home;
  storage::Database database(storage::database_file(home.path()));
  schedules::ScheduleRegistry registry(database, ZONE);
  for (int i = 0; i < JOBS; ++i) registry.add_job(task_number(i));
  const long before = resident_kib();
  schedules::Scheduler scheduler(registry, [](const schedules::Job&) { return kelvo::Status(); });
  scheduler.start();
  for (auto _ : state) benchmark::DoNotOptimize(registry.earliest_next_run());
  state.counters["rss_kib_before_start"] = static_cast<double>(before);
  state.counters["rss_kib_running"] = static_cast<double>(resident_kib());
  state.counters["tasks"] = JOBS;
}

void BM_CronNextFireTime(benchmark::State& state) {
  const date::time_zone* zone = date::locate_zone("America/New_York");
  const schedules::TimePoint now = date::sys_days{date::year{static_cast<int>(state.range(0))} / 3 / 1};
  const schedules::Trigger trigger =
      schedules::Trigger::parse("cron", {{"day_of_week", "mon-fri"}, {"hour", 9}, {"minute", 30}}, nullptr, nullptr,
                                zone, now);
  for (auto _ : state) benchmark::DoNotOptimize(trigger.next_fire_time(std::nullopt, now));
}

void BM_FiringLateness(benchmark::State& state) {
  kelvo::testing::FakeHttpServer bridge;
  std::mutex mutex;
  std::vector<schedules::TimePoint> received;
  bridge.on("POST", "/send", [&](const httplib::Request&, httplib::Response& response) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    {
      std::lock_guard lock(mutex);
      received.push_back(now);
    }
    response.set_content(R"({"ok": true})", "application/json");
  });
  const kelvo::core::http::HttpClient http;
  const kelvo::whatsapp::BridgeClient client(http, bridge.port());
  kelvo::testing::TempDir home;
  storage::Database database(storage::database_file(home.path()));
  schedules::ScheduleRegistry registry(database, ZONE);
  schedules::Scheduler scheduler(registry, [&](const schedules::Job& job) {
    if (!client.send_message("447700900123", job.fixed_content)) return kelvo::Status::unavailable("not delivered");
    return kelvo::Status();
  });
  scheduler.start();

  std::vector<double> lateness_ms;
  for (auto _ : state) {
    const auto due = kelvo::core::time::system_clock().now() + std::chrono::milliseconds(100);
    const std::string run_date = date::format("%Y-%m-%dT%H:%M:%SZ", due);  // fraction included
    registry.add_job({"Ping", "direct", "ping", "date", {{"run_date", run_date}}});
    const size_t want = lateness_ms.size() + 1;
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mutex);
      if (received.size() >= want) {
        lateness_ms.push_back(std::chrono::duration<double, std::milli>(received.back() - due).count());
        break;
      }
    }
  }
  std::sort(lateness_ms.begin(), lateness_ms.end());
  state.counters["lateness_ms_median"] = lateness_ms[lateness_ms.size() / 2];
  state.counters["lateness_ms_max"] = lateness_ms.back();
  state.counters["lateness_ms_mean"] =
      std::accumulate(lateness_ms.begin(), lateness_ms.end(), 0.0) / static_cast<double>(lateness_ms.size());
}

}  // namespace

BENCHMARK(BM_AddJob)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SchedulerResidentMemory)->Iterations(1000);
BENCHMARK(BM_CronNextFireTime)->Arg(2026)->Arg(2090);
BENCHMARK(BM_FiringLateness)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
