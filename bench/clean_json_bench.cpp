// clean_json_response on model-like and adversarial answers of 1 KiB, 64 KiB
// and 1 MiB. Its cost must grow linearly with the input.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo/core/interpreter/clean_json.h"

namespace {

using kelvo::core::interpreter::clean_json_response;

// `unit` repeated to `size` bytes, between `head` and `tail`.
std::string repeated(const std::string& head, const std::string& unit, const std::string& tail, size_t size) {
  std::string out = head;
  while (out.size() + unit.size() + tail.size() <= size) out += unit;
  return out + tail;
}

// Prose around a fenced worker answer whose reply carries most of the bytes.
std::string ordinary_fenced(size_t size) {
  return repeated("Sure, Boss. Here is the plan:\n```json\n{\"status\": \"done\", \"thought\": \"ok\", \"reply\": \"",
                  "Your schedule is clear today. ", "\", \"actions\": []}\n```\nAnything else?", size);
}

// An object in prose with nested objects and no fence: the second attempt answers.
std::string ordinary_bare(size_t size) {
  return repeated("Here you go: {\"status\": \"awaiting_data\", \"actions\": [",
                  "{\"module\": \"identity\", \"command\": \"fetch\", \"args\": {\"k\": \"all\"}}, ", "{}]} Thanks!",
                  size);
}

// Thousands of opening fences and "{" with no closing fence.
std::string fences_without_close(size_t size) { return repeated("", "```json\n{\"a\": 1, ", "", size); }

// Thousands of "}" after one "{": every "}" is a candidate end of the first capture.
std::string braces_after_one_open(size_t size) { return repeated("```json\n{", "}", "", size); }

// Every "}" is followed by white space and nearly a closing fence.
std::string near_closing_fences(size_t size) { return repeated("```json {", "} \n``", "", size); }

// The same with multi-byte white space, and prose outside ASCII around it.
std::string unicode_near_closing_fences(size_t size) {
  return repeated("你好 ```json　{", "}　 ``😀", "", size);
}

template <std::string (*Make)(size_t)>
void BM_clean_json(benchmark::State& state) {
  const std::string input = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(clean_json_response(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

#define KELVO_CLEAN_JSON_BENCH(make) \
  BENCHMARK_TEMPLATE(BM_clean_json, make)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)

KELVO_CLEAN_JSON_BENCH(ordinary_fenced);
KELVO_CLEAN_JSON_BENCH(ordinary_bare);
KELVO_CLEAN_JSON_BENCH(fences_without_close);
KELVO_CLEAN_JSON_BENCH(braces_after_one_open);
KELVO_CLEAN_JSON_BENCH(near_closing_fences);
KELVO_CLEAN_JSON_BENCH(unicode_near_closing_fences);

}  // namespace

BENCHMARK_MAIN();
