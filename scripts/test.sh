#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test in three builds of the host, then the fuzz
# targets for a bounded time:
#   plain    the unit tests and the end-to-end tests (the real program in a window under Xvfb)
#   address  the same tests, everything built with AddressSanitizer (leaks included) and
#            UndefinedBehaviorSanitizer
#   thread   the unit tests of the threaded parts (label "threads"), built with ThreadSanitizer
# Each build is made once, one after the other with every core; then the three runs go at once,
# each with a display of its own and a third of the cores, so that together they do not starve
# the tests that wait on a clock (a connect timeout, a handshake). Prints the time each variant
# took; fails when any run fails or a sanitizer reported anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TALVORA_BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"

variants=(plain address thread)
declare -A dir=([plain]=$build [address]=$build-address [thread]=$build-thread)
declare -A configure=(
  [plain]="-DTALVORA_BUILD_TESTS=ON -DTALVORA_SANITIZE="
  [address]="-DTALVORA_BUILD_TESTS=ON -DTALVORA_BUILD_BENCHMARKS=OFF -DTALVORA_SANITIZE=address"
  [thread]="-DTALVORA_BUILD_TESTS=ON -DTALVORA_BUILD_BENCHMARKS=OFF -DTALVORA_SANITIZE=thread"
)
declare -A target=([plain]="" [address]="" [thread]=talvora_thread_tests)
declare -A ctest_args=([plain]="" [address]="" [thread]="-L threads")
declare -A build_seconds test_seconds outcome
jobs=$((($(nproc) + 2) / 3))

for v in "${variants[@]}"; do
  mkdir -p "${dir[$v]}"
  start=$SECONDS
  # shellcheck disable=SC2086 # the arguments are words
  if ! TALVORA_BUILD_DIR=${dir[$v]} TALVORA_TARGET=${target[$v]} "$root/scripts/build.sh" \
      ${configure[$v]} >"${dir[$v]}/build.log" 2>&1; then
    echo "$v: the build failed:"
    grep -E -A3 'error|Error' "${dir[$v]}/build.log" | head -n 60 || tail -n 40 "${dir[$v]}/build.log"
    exit 1
  fi
  build_seconds[$v]=$((SECONDS - start))
  echo "$v: built in ${build_seconds[$v]} s"
done

# One variant's tests, with its display and its sanitizer settings; the outcome goes to
# DIR/test.status and the time to DIR/test.seconds.
run_variant() {
  local v=$1 d=${dir[$1]} start=$SECONDS status=0
  (
    unset DISPLAY
    [ "$v" = thread ] || source "$root/scripts/display.sh"
    case $v in
      address)
        export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        rm -f "$d"/sanitizer-reports/*
        ;;
      thread)
        export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/host/tests/sanitizers/tsan.supp
        ;;
    esac
    # shellcheck disable=SC2086
    ctest --test-dir "$d" --output-on-failure -j"$jobs" --timeout 900 ${ctest_args[$v]}
  ) >"$d/test.log" 2>&1 || status=$?
  if [ -d "$d/sanitizer-reports" ] && [ -n "$(ls -A "$d/sanitizer-reports")" ]; then
    status=1
  fi
  echo $((SECONDS - start)) >"$d/test.seconds"
  echo $status >"$d/test.status"
}

for v in "${variants[@]}"; do run_variant "$v" & done
wait

status=0
for v in "${variants[@]}"; do
  d=${dir[$v]}
  test_seconds[$v]=$(cat "$d/test.seconds")
  if [ "$(cat "$d/test.status")" = 0 ]; then
    outcome[$v]=passed
  else
    outcome[$v]=FAILED
    status=1
    echo "---- $v: test output ($d/test.log)"
    cat "$d/test.log"
    if [ -d "$d/sanitizer-reports" ]; then
      for report in "$d"/sanitizer-reports/*; do
        [ -f "$report" ] && { echo "---- $v: sanitizer report $report"; cat "$report"; }
      done
    fi
  fi
done
for v in "${variants[@]}"; do
  summary=$(grep -E 'tests passed|tests failed' "${dir[$v]}/test.log" | tail -n 1 || true)
  printf '%-8s %s: build %4d s, tests %4d s, %s\n' "$v" "${outcome[$v]}" "${build_seconds[$v]}" \
    "${test_seconds[$v]}" "${summary:-no test summary}"
done

if [ -x "$root/scripts/fuzz.sh" ]; then
  start=$SECONDS
  "$root/scripts/fuzz.sh" || status=$?
  echo "fuzz: $((SECONDS - start)) s"
fi
exit $status
