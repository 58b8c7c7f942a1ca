// The masking of the configured keys that every log line goes through: a
// line of 200 bytes with no key in it (the usual case), and one where a
// provider echoed a key cut short; with the mask built once, as the
// service's sink does, and rebuilt for each text (mask_secrets).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelvo/core/text/secrets.h"

namespace {

using kelvo::core::text::SecretMask;

const std::vector<std::string> KEYS = {"gsk_live_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmn",
                                       "gsk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN",
                                       "tvly-dev-0123456789SECRETSECRETSECRET"};

std::string plain_line() {
  std::string line = "Key index 0 (Chat) failed: HTTP 429: Rate limit reached for model llama-3.3-70b-versatile in ";
  while (line.size() < 200) line += "organization org_01abcdef on tokens per minute. ";
  return line.substr(0, 200);
}

std::string echoed_line() {
  return "Key index 0 (Chat) failed: HTTP 401: Invalid API Key: " + KEYS[0].substr(0, 30) +
         "... (code invalid_api_key)";
}

void BM_MaskLineWithBuiltMask(benchmark::State& state, const std::string& line) {
  const SecretMask mask(KEYS);
  for (auto _ : state) benchmark::DoNotOptimize(mask.apply(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_MaskLineRebuildingTheMask(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(kelvo::core::text::mask_secrets(line, KEYS));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

BENCHMARK_CAPTURE(BM_MaskLineWithBuiltMask, plain_200_bytes, plain_line());
BENCHMARK_CAPTURE(BM_MaskLineWithBuiltMask, echoed_key, echoed_line());
BENCHMARK_CAPTURE(BM_MaskLineRebuildingTheMask, plain_200_bytes, plain_line());

}  // namespace

BENCHMARK_MAIN();
