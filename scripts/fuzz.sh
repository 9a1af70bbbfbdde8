#!/usr/bin/env bash
# Builds every libFuzzer target with clang in a build folder of its own and runs each for a bounded
# time (TALVORA_FUZZ_SECONDS, 60 by default), several at once. Quiet on success: one line a target.
# Fails when a target finds a crash, a leak or a sanitizer fault, or when the build fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALVORA_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${TALVORA_FUZZ_SECONDS:-60}
jobs=${TALVORA_FUZZ_JOBS:-$(nproc)}
mkdir -p "$build"

# Every library is instrumented, not only the fuzz programs, so that coverage guides the fuzzer
# through the code under test and the sanitizers watch it.
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
if ! CC=clang CXX=clang++ cmake -S "$root/host" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALVORA_BUILD_FUZZERS=ON -DTALVORA_BUILD_TESTS=ON -DTALVORA_BUILD_BENCHMARKS=OFF \
    "-DCMAKE_C_FLAGS=$instrument" "-DCMAKE_CXX_FLAGS=$instrument" >"$build/configure.log" 2>&1; then
  echo "fuzz: configuring failed:"; tail -n 30 "$build/configure.log"; exit 1
fi
if ! cmake --build "$build" -j"$(nproc)" --target talvora_fuzzers >"$build/build.log" 2>&1; then
  echo "fuzz: building failed:"; grep -E 'error|Error' "$build/build.log" | head -n 30; exit 1
fi

shopt -s nullglob
targets=()
for program in "$build"/fuzzers/*; do
  [ -f "$program" ] && [ -x "$program" ] && targets+=("$program")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets were built"; exit 1
fi

# One target's run: its corpus grows across runs in the build folder, seeded from
# host/tests/fuzz/corpus/NAME when that exists; a finding is kept in $build/findings/NAME. The
# outcome goes to NAME.summary (first line "ok" or "failed", then the lines to show).
run_one() {
  local program=$1 name
  name=$(basename "$program")
  local corpus="$build/corpus/$name" findings="$build/findings/$name" log="$build/logs/$name.log"
  local summary="$build/logs/$name.summary"
  mkdir -p "$corpus" "$findings"
  local seeds=()
  if [ -d "$root/host/tests/fuzz/corpus/$name" ]; then seeds=("$root/host/tests/fuzz/corpus/$name"); fi
  local status=0
  # The outer timeout only guards against a hang that libFuzzer's own clock does not end.
  timeout --kill-after=10 $((seconds + 120)) "$program" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $status -eq 0 ]; then
    printf 'ok\nfuzz %s: ok, %s runs in %s s\n' "$name" "${runs:-?}" "$seconds" >"$summary"
  else
    {
      echo failed
      echo "fuzz $name: FAILED (exit $status), log $log, findings in $findings:"
      grep -E -m 20 'ERROR|SUMMARY|Test unit written|deadly signal|runtime error' "$log" ||
        tail -n 20 "$log"
    } >"$summary"
  fi
}

mkdir -p "$build/logs"
rm -f "$build"/logs/*.summary
for program in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$program" &
done
wait

status=0
for program in "${targets[@]}"; do
  summary="$build/logs/$(basename "$program").summary"
  if [ ! -f "$summary" ]; then
    echo "fuzz $(basename "$program"): FAILED, the run left no outcome"; status=1; continue
  fi
  tail -n +2 "$summary"
  [ "$(head -n 1 "$summary")" = ok ] || status=1
done
exit $status
