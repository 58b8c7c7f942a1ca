// Conversation memory on a real kelvo.db in a temporary directory:
//  - get_history with 10, 1,000 and 1,000,000 stored messages (the last two both
//    return a full history and should cost the same);
//  - add_message, one durable transaction each (synchronous=FULL, as shipped,
//    and NORMAL for comparison);
//  - opening (with the start-up integrity check) a database of 1,000,000 messages.
// The fixtures are built once, in one transaction each, and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/storage/database.h"

namespace {

namespace fs = std::filesystem;
using kelvo::core::memory::MemoryStore;
using kelvo::core::storage::Database;

constexpr int HISTORY_LIMIT = 20;
const std::string OWNER = "447700900123";

fs::path temp_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return root;
}

// `count` messages: the owner's conversation, with every tenth message from
// one of 1,000 other numbers in between.
void fill(Database& db, int count) {
  db.write([&](SQLite::Database& c) {
    SQLite::Statement insert(c, "INSERT INTO messages (number, role, content) VALUES (?, ?, ?)");
    for (int i = 0; i < count; ++i) {
      insert.bind(1, i % 10 == 9 ? std::to_string(10000 + i % 1000) : OWNER);
      insert.bind(2, i % 2 == 0 ? "user" : "assistant");
      insert.bind(3, "Message " + std::to_string(i) + ": remind me about the meeting with the design team tomorrow.");
      insert.exec();
      insert.reset();
    }
  });
}

// One database file per message count, built on first use.
fs::path filled_file(int count) {
  static std::map<int, fs::path> files;
  auto& file = files[count];
  if (file.empty()) {
    file = temp_root() / ("messages-" + std::to_string(count) + ".db");
    Database db(file);
    fill(db, count);
  }
  return file;
}

void BM_GetHistory(benchmark::State& state) {
  Database db(filled_file(static_cast<int>(state.range(0))));
  MemoryStore memory(db, HISTORY_LIMIT);
  size_t returned = 0;
  for (auto _ : state) {
    auto history = memory.get_history(OWNER);
    returned = history.size();
    benchmark::DoNotOptimize(history);
  }
  state.counters["returned"] = static_cast<double>(returned);
}
BENCHMARK(BM_GetHistory)->Arg(10)->Arg(1000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_AddMessage(benchmark::State& state) {
  const bool full = state.range(0) == 1;
  const fs::path file = temp_root() / (full ? "add-full.db" : "add-normal.db");
  Database db(file);
  if (!full) db.read([](SQLite::Database& c) { c.exec("PRAGMA synchronous = NORMAL"); });
  MemoryStore memory(db, HISTORY_LIMIT);
  const std::string content = "Remind me to call the bank at nine tomorrow morning, please.";
  for (auto _ : state) memory.add_message(OWNER, "user", content);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(full ? "synchronous=FULL (shipped)" : "synchronous=NORMAL");
}
BENCHMARK(BM_AddMessage)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpenDatabase(benchmark::State& state) {
  const fs::path file = filled_file(static_cast<int>(state.range(0)));
  for (auto _ : state) Database db(file);
}
BENCHMARK(BM_OpenDatabase)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(temp_root(), ignored);
  return 0;
}
