#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for a bounded time each:
#   scripts/run-fuzzers.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from its committed seeds (fuzz/corpus/NAME) and keeps
# what it learns in BUILD_DIR/corpus/NAME; a crashing input is saved under
# BUILD_DIR/findings/. Exits 1 when any target found something.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=$2
shift 2
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in "$here"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
mkdir -p "$build/findings"
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  echo "== $target: ${seconds} s"
  if ! "$build/$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
      "$build/corpus/$target" "$here/fuzz/corpus/$target" 2> "$build/$target.log"; then
    failed+=("$target")
  fi
  grep -E "^stat::number_of_executed_units|^stat::average_exec_per_sec|SUMMARY" "$build/$target.log" | sed 's/^/   /'
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "Findings in: ${failed[*]} (inputs in $build/findings, logs in $build/*.log)"
  exit 1
fi
echo "No findings."
