#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the host and starts it (under Xvfb with openbox when no
# display is present).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
# The program started here asks a port of this machine for updates, so that it looks up no host
# name; scripts/install.sh builds the program that asks the real endpoint.
TALVORA_TARGET=talvora "$root/scripts/build.sh" -DTALVORA_UPDATE_ENDPOINT=http://127.0.0.1:1/latest.json
source "$root/scripts/display.sh"
exec_status=0
"${TALVORA_BUILD_DIR:-$root/build}/talvora" || exec_status=$?
exit $exec_status
