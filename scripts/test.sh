#!/usr/bin/env bash
# Builds everything and runs every test: natively; natively again with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and with
# ThreadSanitizer (build-tsan); the fuzz targets on their seed corpora
# (build-fuzz); then the Windows build under Wine. Prints how long each step
# took.
#   QM_SKIP_WINDOWS=1  leaves out the Windows run (for a quick local run; CI never sets it)
#   QM_JOBS=N          caps the parallel build and test jobs
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=${QM_JOBS:-$(nproc)}
# A sanitizer report ends the program that made it, so the test that ran it fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

times=()
current="" current_start=0
# Only records written by this run count in the totals.
started_at=$(mktemp)
# step NAME COMMAND...: runs the command and notes how long it took; the
# first step that fails ends the run (set -e holds inside the command).
step() {
  current=$1 current_start=$SECONDS
  shift
  echo "=== $current"
  "$@"
  times+=("$(printf '%-8s %5d s' "$current" $((SECONDS - current_start)))")
  current=""
}
# The tests of every step that ran, counted from ctest's own records, so that
# the run ends with one line of totals.
totals() {
  local passed=0 failed=0 dir records
  for dir in build build-asan build-tsan build-fuzz build-win; do
    records="$dir/Testing/Temporary"
    [ "$records/LastTest.log" -nt "$started_at" ] || continue
    passed=$((passed + $(grep -c '^Test Passed' "$records/LastTest.log" || true)))
    if [ "$records/LastTestsFailed.log" -nt "$started_at" ]; then
      failed=$((failed + $(wc -l < "$records/LastTestsFailed.log")))
    fi
  done
  echo "tests: $passed passed, $failed failed"
}
summary() {
  [ -z "$current" ] || times+=("$(printf '%-8s %5d s  FAILED' "$current" $((SECONDS - current_start)))")
  if [ ${#times[@]} -gt 0 ]; then
    echo "=== time of each step"
    printf '%s\n' "${times[@]}"
    totals
  fi
  rm -f "$started_at"
}
trap summary EXIT

plain() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j"$jobs"
  ctest --test-dir build -j"${QM_JOBS:-8}" --output-on-failure
}

# sanitized FOLDER SANITIZERS: the whole suite, every program instrumented,
# but for the tests labelled "long" (each waits minutes on a timer; the plain
# step runs them). Fewer tests at a time: instrumented programs are slower
# and larger. Reports go to files, because those of the relay and the
# stand-in solver would otherwise stay in the end-to-end tests' temporary
# folders; any report fails the step, also one from a program whose exit
# status no test looks at.
sanitized() {
  local reports="$PWD/$1/sanitizer-reports" status=0
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="$2"
  cmake --build "$1" -j"$jobs"
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
    TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/tsan" \
    ctest --test-dir "$1" -j"$((jobs < 4 ? jobs : 4))" -LE long --output-on-failure || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
      echo "--- $report"
      head -n 80 "$report"
    done
    echo "$1: sanitizer reports above (all in $reports)"
    status=1
  fi
  return "$status"
}

step plain plain
step asan sanitized build-asan address,undefined
step tsan sanitized build-tsan thread
step fuzz bash scripts/fuzz.sh
if [ -f scripts/test-windows.sh ] && [ -z "${QM_SKIP_WINDOWS:-}" ]; then
  step windows bash scripts/test-windows.sh
fi
