#!/usr/bin/env bash
# Builds the program for release in build-release/ (no tests, so the update endpoint must be an
# https address) and installs it with cmake --install under PREFIX (default ~/.local): the
# program, its desktop entry and its icons in the hicolor theme.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$HOME/.local}
build=${TALVORA_RELEASE_BUILD_DIR:-$root/build-release}
"$root/scripts/deps.sh"
cmake -S "$root/host" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORA_BUILD_TESTS=OFF \
  -DTALVORA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target talvora talvora_icons
cmake --install "$build" --prefix "$prefix"
