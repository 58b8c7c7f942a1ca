// The text of a model's reply on its way to WhatsApp: the Markdown converter
// on a realistic answer and on lines built to defeat a naive scan (markers
// that never pair, brackets that never close) at two sizes, whose times
// should grow with the size and no faster; and the split of a long answer
// into Cloud API messages.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo/core/text/channel_split.h"
#include "kelvo/core/text/whatsapp_markup.h"

namespace {

using kelvo::core::text::split_for_channel;
using kelvo::core::text::to_whatsapp_markup;

const std::string ANSWER =
    "## 🌦️ Weather in Lahore This Week\n\n"
    "**Summary:** Hot and mostly sunny, with a chance of *light rain* on Thursday.\n\n"
    "| Day | High | Low | Sky |\n|-----|:----:|----:|-----|\n"
    "| Mon | 38°C | 27°C | ☀️ Sunny |\n| Thu | 33°C | 25°C | 🌧️ *Light rain* |\n\n"
    "### Sources\n- [Pakistan Meteorological Department](https://www.pmd.gov.pk/en/)\n"
    "- [BBC Weather](https://www.bbc.com/weather/1172451)\n\n"
    "Call `forecast(\"lahore\")` for more; ~~Friday's match~~ moved to **Saturday**.\n";

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

void BM_ConvertAnswer(benchmark::State& state) {
  const std::string text = repeated(ANSWER, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(to_whatsapp_markup(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ConvertAnswer)->Arg(4 << 10)->Arg(64 << 10);

void BM_ConvertUnpairedLine(benchmark::State& state) {
  const std::string line = repeated(state.range(1) == 0 ? "**a " : "[x](y ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(to_whatsapp_markup(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ConvertUnpairedLine)->Args({64 << 10, 0})->Args({1 << 20, 0})->Args({64 << 10, 1})->Args({1 << 20, 1});

void BM_SplitForCloudApi(benchmark::State& state) {
  const std::string text = to_whatsapp_markup(repeated(ANSWER, static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(split_for_channel(text, kelvo::core::text::CLOUD_API_TEXT_LIMIT));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitForCloudApi)->Arg(16 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
