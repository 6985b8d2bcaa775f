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

# show_reports FOLDER: the first lines of each report in FOLDER.
show_reports() {
  local report
  for report in "$1"/*; do
    [ -e "$report" ] || continue
    echo "--- $report"
    head -n 80 "$report"
  done
}

# canary FOLDER SANITIZERS REPORTS: plants one fault per sanitizer, each in a
# child that sanitizer_canary starts as the relay starts a solver (standard
# error on the null device, exit status unread), and fails unless each report
# reached REPORTS; otherwise a report of the relay or the stand-in solver could
# pass unseen as well. Leaves REPORTS empty.
canary() {
  local sanitizer expected faults=() expect=() missing=0 status=0
  for sanitizer in ${2//,/ }; do
    case $sanitizer in
      address)   faults+=(use-after-free);  expect+=("asan:AddressSanitizer: heap-use-after-free") ;;
      undefined) faults+=(signed-overflow); expect+=("ubsan:runtime error: signed integer overflow") ;;
      thread)    faults+=(data-race);       expect+=("tsan:ThreadSanitizer: data race") ;;
      *) echo "$1: no canary fault for the sanitizer $sanitizer"; return 1 ;;
    esac
  done
  with_report_paths "$3" "$1/bin/sanitizer_canary" "${faults[@]}" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$1: sanitizer_canary itself failed (exit status $status)"
    missing=1
  fi
  for expected in "${expect[@]}"; do
    if ! grep -qsF "${expected#*:}" "$3/${expected%%:*}".*; then
      echo "$1: the canary's planted fault left no report \"${expected#*:}\" in $3/${expected%%:*}.*"
      missing=1
    fi
  done
  if [ "$missing" -ne 0 ]; then
    show_reports "$3"
    echo "$1: sanitizer reports of child programs are not collected; the step would pass over them"
    return 1
  fi
  echo "$1: the canary's planted reports (${faults[*]}) were collected"
  rm -rf "$3"
  mkdir -p "$3"
}

# with_report_paths REPORTS COMMAND...: runs the command with every
# sanitizer's reports sent to files in REPORTS.
with_report_paths() {
  local reports=$1
  shift
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
    TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$reports/tsan" "$@"
}

# sanitized FOLDER SANITIZERS: the whole suite, every program instrumented,
# but for the tests labelled "long" (each waits minutes on a timer; the plain
# step runs them). Fewer tests at a time: instrumented programs are slower
# and larger. Reports go to files, because those of the relay and the
# stand-in solver would otherwise stay in the end-to-end tests' temporary
# folders or on the null device; any report fails the step, also one from a
# program whose exit status no test looks at. The canary proves first that
# such reports are collected.
sanitized() {
  local reports="$PWD/$1/sanitizer-reports" status=0
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="$2"
  cmake --build "$1" -j"$jobs"
  rm -rf "$reports"
  mkdir -p "$reports"
  canary "$1" "$2" "$reports"
  with_report_paths "$reports" ctest --test-dir "$1" -j"$((jobs < 4 ? jobs : 4))" -LE long --output-on-failure || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    show_reports "$reports"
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
