#!/usr/bin/env bash
# Builds the benchmark programs and runs every benchmark of the shell and the streaming bridge
# in real windows (under Xvfb with openbox when no display is present), then prints one table of
# medians with their baselines. Arguments go to host/tests/bench/run_bench.py (--help lists
# them, e.g. --runs 5 or --only rtt,body).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALVORA_BENCH_BUILD_DIR:-$root/build-bench}
"$root/scripts/deps.sh"
cmake -S "$root/host" -B "$build" -DTALVORA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_programs >&2
source "$root/scripts/display.sh"
t="$build/tests"
python3 "$root/host/tests/bench/run_bench.py" \
  --program "$t/talvora_bench" --bare "$t/bare_webview" \
  --server "$t/talvora_test_http_server" --assets-bench "$t/assets_bench" \
  --update-bench "$t/update_bench" "$@"
