#!/usr/bin/env bash
# Configures and builds the host in build/ (extra CMake arguments pass through); TALVORA_TARGET
# names one target to build instead of all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALVORA_BUILD_DIR:-$root/build}
cmake -S "$root/host" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" ${TALVORA_TARGET:+--target "$TALVORA_TARGET"}
