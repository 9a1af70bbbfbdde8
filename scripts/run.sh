#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the host and starts it (under Xvfb with openbox when no
# display is present).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
TALVORA_TARGET=talvora "$root/scripts/build.sh"
source "$root/scripts/display.sh"
exec_status=0
"${TALVORA_BUILD_DIR:-$root/build}/talvora" || exec_status=$?
exit $exec_status
