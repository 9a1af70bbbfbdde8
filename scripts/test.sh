#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the host with its tests and runs every test: the unit
# tests, the end-to-end tests in a real window under Xvfb, and the fuzz targets for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALVORA_BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
TALVORA_BUILD_DIR=$build "$root/scripts/build.sh" -DTALVORA_BUILD_TESTS=ON
source "$root/scripts/display.sh"
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 || status=$?
if [ -x "$root/scripts/fuzz.sh" ]; then
  "$root/scripts/fuzz.sh" || status=$?
fi
exit $status
